// Reading the files an operator hands vedahost (settings, site and rule
// files) without being held up by one that is not a plain file: a named
// pipe or a device is refused rather than waited on, and a file above
// kInputFileLimit is refused rather than read into memory whole.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runner/base/json_text.h"

namespace vedahost {

inline constexpr std::size_t kInputFileLimit = 16 * 1024 * 1024;

// Why the file at `path` cannot be read as a `what` (a regular file of at
// most kInputFileLimit bytes), from its status alone; empty when it can.
// Messages: "cannot read WHAT PATH: REASON".
[[nodiscard]] std::string CheckInputFile(const std::string& path, const std::string& what);

// Reads the whole file into `text`, opening it without waiting and checking
// the opened file again, so that a file swapped for a pipe meanwhile is
// refused too. Returns an empty text or why not.
[[nodiscard]] std::string ReadInputFile(const std::string& path, const std::string& what,
                                        std::string& text);

// Reads a JSON file (a regular file of at most kInputFileLimit bytes). Returns an empty text or
// why not (what, where).
[[nodiscard]] std::string ReadJsonFile(const std::string& path, const std::string& what,
                                       Json::Value& value, JsonLimits limits = {});

// The key of `known` that `key` is likely a typo of (two characters changed
// at most), or empty.
std::string ClosestKey(const std::string& key, const std::vector<std::string>& known);

// 'N', 'E' or 'O' from the text N, E or O (any case); 0 otherwise.
char ParseParity(const std::string& text);

}  // namespace vedahost
