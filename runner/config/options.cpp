#include "runner/config/options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "runner/config/site_config.h"
#include "runner/config/transport.h"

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
        return ParseTcpEndpoint(text, why) ? std::string() : why;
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
