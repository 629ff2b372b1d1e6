/*
 * Turns result codes, counts and byte sizes into the short phrases that the publisher's log lines
 * are built from.
 */
#include "runner/outputs/mqtt/mqtt_publisher_common.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace vedahost {

namespace mqtt_publishing {

std::string Reason(int rc) {
  // errno is read only here, so a call made between the failure and this one can change the
  // reason.
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  while (!why.empty() && why.back() == '.') why.pop_back();
  return why;
}

std::string Plural(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string Size(std::uint64_t bytes) {
  // Decimal units: 3000000 gives "3 MB", 1500000 gives "1500 kB" and 999 gives "0 kB".
  return bytes % (1000 * 1000) == 0 ? std::to_string(bytes / (1000 * 1000)) + " MB"
                                    : std::to_string(bytes / 1000) + " kB";
}

std::string Events(std::uint64_t n) {
  return n == 1 ? "1 alarm event or command result"
                : std::to_string(n) + " alarm events and command results";
}

}  // namespace mqtt_publishing

}  // namespace vedahost
