// How a person reads a time anywhere the runner writes one (the live view,
// the site summary, the look-back commands, the page): ISO 8601 date and
// 24-hour local time, "2026-12-21 14:51:10". Machine outputs (JSON lines,
// the API, MQTT, /metrics) keep epoch seconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vedahost {

inline std::string LocalTimeText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Now, as LocalTimeText writes it.
inline std::string LocalTimeNow() { return LocalTimeText(std::time(nullptr)); }

}  // namespace vedahost
