// The pages' HTML: a shell rendered by the server with every text escaped,
// filled and kept up to date by /assets/app.js from the JSON API.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "runner/store/round_board.h"

namespace vedahost {

std::string OverviewPage(const std::vector<RoundBoard::View>& units,
                         const std::function<std::size_t(std::uint32_t)>& active_count);
std::string UnitPage(const UnitView& unit);
// The alarm lists, with a filter by `units` and by active / recent.
std::string AlarmsPage(const std::vector<RoundBoard::View>& units);
std::string TrendsPage(const UnitView& unit);
// `read_only`: no token was configured; `available`: the run takes commands.
std::string ControlsPage(const UnitView& unit, bool read_only, bool available);
std::string NotFoundPage(const std::string& what);

}  // namespace vedahost
