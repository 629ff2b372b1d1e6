#include "runner/config/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "runner/config/site_config.h"

std::optional<TcpAddress> ParseTcpAddress(const std::string& text, std::string& why) {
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
  if (address.host.empty() || *end != '\0' || value < 1 || value > 65535) {
    why = "'" + text + "' is not HOST:PORT with a port from 1 to 65535";
    return std::nullopt;
  }
  address.port = static_cast<int>(value);
  return address;
}

namespace {

// A bound as people write it: no exponent, no trailing zeros.
std::string Plain(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

CLI::Validator WholeNumber(long long low, long long high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high) {
          return "'" + text + "' is not a whole number from " + range;
        }
        text = std::to_string(value);
        return {};
      },
      range);
}

CLI::Validator Seconds(double low, double high) {
  const std::string range = Plain(low) + " to " + Plain(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // No "nan", "inf" or hexadecimal: seconds as people write them.
        const bool decimal = text.find_first_not_of("0123456789.+-eE") == std::string::npos;
        if (text.empty() || !decimal || *end != '\0' || !std::isfinite(value) || value < low ||
            value > high) {
          return "'" + text + "' is not a number of seconds from " + range;
        }
        return {};
      },
      "seconds, " + range);
}

CLI::Validator TcpAddressText() {
  return CLI::Validator(
      [](std::string& text) {
        std::string why;
        return ParseTcpAddress(text, why) ? std::string() : why;
      },
      "HOST:PORT");
}

CLI::Validator ParityText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const char parity = ParseParity(text);
        if (parity == 0) return "'" + text + "' is not N, E or O";
        text = std::string(1, parity);
        return {};
      },
      "N, E or O");
}
