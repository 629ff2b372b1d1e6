// Numbers in a request: plain decimal only, no sign, space or other base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vedahost {

// One digit or more, and nothing else.
bool AllDigits(const std::string& text);

// A whole number in plain decimal of at most `digits` digits.
std::optional<int> SmallNumber(const std::string& text, std::size_t digits);

// A data id in plain decimal (no sign, space or other base), up to 2^32 - 1.
std::optional<std::uint32_t> ParseDataId(const std::string& text);

}  // namespace vedahost
