#pragma once
// How deep arrays and objects nest in a JSON text, counted without parsing:
// the one pre-check that keeps a deep text away from jsoncpp's recursive
// reader. Header-only, so the plug-in and the runner share it without a
// symbol between them.
#include <string_view>

namespace json_nesting {

// How deep arrays and objects nest in `text`, counted outside strings; stops
// counting once past `stop_after`. Pure.
inline int Depth(std::string_view text, int stop_after) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > stop_after) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace json_nesting
