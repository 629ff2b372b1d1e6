// What the publisher's files share: its clock, the connect timeout and the
// wording of its lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vedahost {

namespace mqtt_publishing {

using Clock = std::chrono::steady_clock;

// A broker that took the connection but does not answer CONNECT is given up.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// libmosquitto's reason for `rc`, without a closing full stop.
std::string Reason(int rc);
// "N what" or "N whats".
std::string Plural(std::uint64_t n, const char* what);
// A size in MB when whole, in kB otherwise.
std::string Size(std::uint64_t bytes);
// How many alarm events and command results.
std::string Events(std::uint64_t n);

}  // namespace mqtt_publishing

}  // namespace vedahost
