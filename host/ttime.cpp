/*
 * Packs a calendar time into one integer, a byte per field and two for the year.
 */
#include "host/ttime.h"

std::uint64_t get_ttime(boost::posix_time::ptime t) {
  if (t.is_special()) return 0;
  const auto date = t.date();
  const auto tod = t.time_of_day();
  const std::uint64_t year = static_cast<std::uint16_t>(date.year());
  const std::uint64_t month = static_cast<std::uint8_t>(date.month().as_number());
  const std::uint64_t day = static_cast<std::uint8_t>(date.day().as_number());
  const std::uint64_t hour = static_cast<std::uint8_t>(tod.hours());
  const std::uint64_t minute = static_cast<std::uint8_t>(tod.minutes());
  const std::uint64_t second = static_cast<std::uint8_t>(tod.seconds());
  // 2024-03-05 06:07:08 gives 0x00080706050307E8. The fields are already 64 bits wide, so shifts
  // past 31 keep their bits.
  return year | (month << 16) | (day << 24) | (hour << 32) | (minute << 40) | (second << 48);
}
