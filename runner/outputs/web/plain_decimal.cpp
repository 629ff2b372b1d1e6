/*
 * Checks the digits and the length of a text before converting it, so the conversions meet plain
 * decimals only.
 */
#include "runner/outputs/web/plain_decimal.h"

namespace vedahost {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number in plain decimal of at most `digits` digits.
std::optional<int> SmallNumber(const std::string& text, std::size_t digits) {
  if (!AllDigits(text) || text.size() > digits) return std::nullopt;
  // With `digits` at 9 or less the value fits an int and stoi cannot throw.
  return std::stoi(text);
}

std::optional<std::uint32_t> ParseDataId(const std::string& text) {
  // 4294967295 has ten digits; 4294967296 passes here and fails the range check below.
  if (!AllDigits(text) || text.size() > 10) return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vedahost
