// UTF-8 as RFC 3629 has it: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vedahost {

// One step through UTF-8: the code point at `at` and its length in bytes,
// or a length of 0 where the bytes there are not UTF-8 (or `at` is past the
// end).
struct Utf8Step {
  unsigned point = 0;
  std::size_t length = 0;
};
Utf8Step DecodeUtf8(std::string_view text, std::size_t at);

// True when all of `text` is well-formed UTF-8. Pure.
bool IsUtf8(std::string_view text);

}  // namespace vedahost
