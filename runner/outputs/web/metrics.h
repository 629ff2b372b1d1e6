// The run's state in the Prometheus text format (version 0.0.4): every
// numeric signal of each unit's last document as a gauge, the alarm states,
// the round counters, the round-duration histogram and the time of the last
// completed round. Labels: "unit" (the data id) and, per series, "signal",
// "alarm" or "kind".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner/store/round_board.h"

namespace vedahost {

std::string MetricsText(const std::vector<RoundBoard::View>& units,
                        const std::function<std::size_t(std::uint32_t)>& active_alarms);

// A label value with \\, \" and the line end escaped.
std::string EscapeLabel(const std::string& text);

}  // namespace vedahost
