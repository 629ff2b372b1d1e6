/*
 * Parses JSON behind two checks made in order of cost, size and then nesting, and turns parser
 * errors and exceptions into a one-line reason.
 */
#include "runner/base/json_text.h"

#include <json/reader.h>

#include <memory>
#include <stdexcept>

#include "host/json_nesting.h"

namespace vedahost {

namespace {

std::string Trim(std::string t) {
  // With nothing but spaces and asterisks the search gives npos, and the erase empties the text.
  t.erase(0, t.find_first_not_of(" *"));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
  return t;
}

}  // namespace

int JsonNesting(std::string_view text, int stop_after) {
  return json_nesting::Depth(text, stop_after);
}

std::string ParseJsonText(std::string_view text, Json::Value& value, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return "is larger than " + std::to_string(limits.max_bytes) + " bytes";
  }
  // Counting may stop just past the limit, which is enough to decide: with 64, depth 64 passes and
  // 65 is refused.
  if (JsonNesting(text, limits.max_depth) > limits.max_depth) {
    return "nests deeper than " + std::to_string(limits.max_depth) + " levels";
  }
  Json::CharReaderBuilder builder;
  builder["allowComments"] = limits.allow_comments;
  builder["allowTrailingCommas"] = limits.allow_trailing_commas;
  builder["failIfExtra"] = !limits.allow_extra;
  // Past the nesting check the parser's own limit cannot be reached; it stays
  // as a second guard.
  builder["stackLimit"] = limits.max_depth + 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Parsed apart from `value`, so the caller's value is unchanged on failure.
  Json::Value parsed;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      // jsoncpp writes "* Line L, Column C" and the message on the next line.
      const std::string where = errors.substr(0, errors.find('\n'));
      // The start is capped at the text's length because substr throws beyond it: without a
      // newline, `where` is the whole text and the message is empty.
      std::string message = errors.substr(std::min(errors.size(), where.size() + 1));
      message = message.substr(0, message.find('\n'));
      return "is not valid JSON: " + Trim(where) + ": " + Trim(message);
    }
  } catch (const std::exception& e) {
    return std::string("is not valid JSON: ") + e.what();
  }
  value = std::move(parsed);
  return {};
}

}  // namespace vedahost
