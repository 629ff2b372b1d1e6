/*
 * Splits a HOST:PORT text into its two parts and refuses what does not fit, with the reason in
 * `why`.
 */
#include "runner/options.h"

#include <cstdlib>

std::optional<TcpAddress> ParseTcpAddress(const std::string& text, std::string& why) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host: "[::1]:502"
  // gives "::1" and 502.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    why = "'" + text + "' is not HOST:PORT";
    return std::nullopt;
  }
  TcpAddress address;
  address.host = text.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  // A number too large for a long comes back as the largest one and fails the range.
  if (address.host.empty() || *end != '\0' || value < 1 || value > 65535) {
    why = "'" + text + "' is not HOST:PORT with a port from 1 to 65535";
    return std::nullopt;
  }
  address.port = static_cast<int>(value);
  return address;
}
