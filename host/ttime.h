// Packed calendar time of a data record.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#include "host/host_api.h"

// Returns the date and time of `t` packed little-endian into the low seven
// bytes: year (two bytes), month, day, hour, minute, second. The top byte is
// zero. A special value (not-a-date-time, infinities) packs to 0.
HOST_API std::uint64_t get_ttime(boost::posix_time::ptime t);
