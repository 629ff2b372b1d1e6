/*
 * Checks raw text before jsoncpp sees it and turns parse failures into one-line reasons.
 * ParseJsonText tests size, then nesting, then parses, so oversized or too deep text never reaches
 * the parser. Its reasons start with a verb, leaving the caller to put the text's name in front.
 * IsUtf8 stands apart: ParseJsonText does not call it.
 */
#include "runner/base/json_text.h"

#include <json/reader.h>

#include <memory>
#include <stdexcept>

#include "host/json_nesting.h"

namespace {

std::string Trim(std::string t) {
  // With nothing but blanks and asterisks the search gives npos, and erase then clears the whole
  // text.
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
  // Parsed into a local first, so a failure leaves the caller's value untouched.
  Json::Value parsed;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      // jsoncpp writes "* Line L, Column C" and the message on the next line.
      const std::string where = errors.substr(0, errors.find('\n'));
      // The min matters when the errors hold no newline: the start would then be one past the
      // size, and substr would throw.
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

// Decodes each sequence and checks the resulting code point; empty text counts as valid.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    unsigned long cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead or past U+10FFFF
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr unsigned long kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the 0x800 minimum for
    // three bytes; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}
