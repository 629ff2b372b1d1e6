// The open-file limit a run needs: a descriptor per TCP unit (its connection)
// besides what every run holds (the history, the web and MQTT sockets, the
// plug-in, the standard streams).
#pragma once

#include <cstddef>
#include <string>

namespace vedahost {

// Descriptors a run holds whatever its units.
constexpr std::size_t kOpenFileMargin = 128;

// Raises the soft RLIMIT_NOFILE to `needed` (at most the hard limit) when it
// is lower. Returns an empty text, or the one line that says the hard limit
// is below `needed`.
[[nodiscard]] std::string RaiseOpenFileLimit(std::size_t needed);

}  // namespace vedahost
