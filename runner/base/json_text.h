// JSON from outside the process (a file, a network message, a command line),
// parsed with bounds so that no input can exhaust the stack or the memory:
// a size limit, a nesting limit checked before the parser runs, and no
// exception out of the parser. Thread-safe: no shared state.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vedahost {

struct JsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  int max_depth = 64;  // arrays and objects inside one another
  bool allow_comments = true;
  bool allow_trailing_commas = true;
  bool allow_extra = true;  // text after the value
};

// Parses `text` into `value`. Returns an empty text, or why the text is not
// usable, in one line without the input: "is larger than 4096 bytes", "nests
// deeper than 64 levels", "is not valid JSON: Line 1, Column 7: Missing ','
// or ']' in array declaration".
[[nodiscard]] std::string ParseJsonText(std::string_view text, Json::Value& value,
                                        const JsonLimits& limits = {});

// How deep arrays and objects nest in `text`, counted outside strings; stops
// counting once past `stop_after`. Pure.
int JsonNesting(std::string_view text, int stop_after);

}  // namespace vedahost
