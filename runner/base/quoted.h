// A command's input as a refusal names it: whole in single quotes when at
// most kQuotedInputBytes long, else by its size, so that a refusal line stays
// short whatever was sent.
#pragma once

#include <cstddef>
#include <string>

namespace vedahost {

inline constexpr std::size_t kQuotedInputBytes = 200;

inline std::string Quoted(const std::string& text) {
  if (text.size() > kQuotedInputBytes) {
    return "the input of " + std::to_string(text.size()) + " bytes";
  }
  return "'" + text + "'";
}

}  // namespace vedahost
