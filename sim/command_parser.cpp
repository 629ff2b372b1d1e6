/*
 * Turns one line of text into a typed command, or into a reason why it cannot be one. The line is
 * split at white space, the first word selects the command, and the word count is checked before
 * any argument is read. Helpers fill the caller's reason text as they fail, so ParseCommand only
 * has to return early. Verbs and on/off are matched exactly, in lower case.
 */
#include "sim/command_parser.h"

#include <cctype>
#include <limits>
#include <vector>

namespace vedasim {
namespace {

constexpr std::uint32_t kLongestDelayMs = 600000;  // ten minutes: longer is a hang, not a delay
constexpr std::uint32_t kMostReplies = 1000000000;

// The words are views into the line, so the text behind it must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing white space leaves start at the end of the line; without this test it would add an
    // empty word, and callers read the first character of a word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::optional<bool> OnOff(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

// The count includes the verb itself: "alarm 5 on" is 3.
bool Expect(const std::vector<std::string_view>& words, std::size_t count, const char* usage,
            std::string& why) {
  if (words.size() == count) return true;
  why = std::string("usage: ") + usage;
  return false;
}

std::optional<std::uint16_t> Address(std::string_view word, std::string& why) {
  const auto value = ParseNumber(word, std::numeric_limits<std::uint16_t>::max());
  if (!value) why = Quoted(word) + " is not an address from 0 to 65535";
  return value ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value)) : std::nullopt;
}

std::optional<bool> Switch(std::string_view word, std::string& why) {
  const auto on = OnOff(word);
  if (!on) why = Quoted(word) + " is neither on nor off";
  return on;
}

}  // namespace

// Accepts decimal, or hexadecimal after 0x or 0X, with no sign, space or other character. "0x1F"
// gives 1, then 1 * 16 + 15 = 31. A bare "0x" is too short for the prefix test, so it is read as
// decimal and refused at the x.
std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after every digit, so value never exceeds a 32-bit max before the next step and the
    // 64-bit product cannot wrap, however long the text. With max 65535, "65536" reaches 6553 and
    // then 65536, and is refused.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Joins the words with single spaces and drops those at the ends: "  delay   20 " becomes "delay
// 20". A blank line gives an empty text.
std::string Normalize(std::string_view line) {
  std::string text;
  for (const std::string_view word : Words(line)) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// An empty result has two meanings, told apart by why: empty for a blank line or a comment, filled
// for a line that was refused.
std::optional<Command> ParseCommand(std::string_view line, std::string& why) {
  why.clear();
  const std::vector<std::string_view> words = Words(line);
  if (words.empty() || words[0].front() == '#') return std::nullopt;
  const std::string_view verb = words[0];

  if (verb == "alarm") {
    if (!Expect(words, 3, "alarm ADDRESS on|off", why)) return std::nullopt;
    const auto address = Address(words[1], why);
    if (!address) return std::nullopt;
    const auto on = Switch(words[2], why);
    if (!on) return std::nullopt;
    return AlarmBit{*address, *on};
  }
  if (verb == "alarm-register") {
    if (!Expect(words, 3, "alarm-register ADDRESS VALUE|off", why)) return std::nullopt;
    const auto address = Address(words[1], why);
    if (!address) return std::nullopt;
    // Tested before the number, since "off" is no number. It yields an empty value, which stays
    // distinct from the register value 0.
    if (words[2] == "off") return AlarmRegister{*address, std::nullopt};
    const auto value = ParseNumber(words[2], std::numeric_limits<std::uint16_t>::max());
    if (!value) {
      why = Quoted(words[2]) + " is not off nor a value from 0 to 65535 (or 0x0000 to 0xFFFF)";
      return std::nullopt;
    }
    return AlarmRegister{*address, static_cast<std::uint16_t>(*value)};
  }
  if (verb == "delay") {
    if (!Expect(words, 2, "delay MILLISECONDS", why)) return std::nullopt;
    const auto ms = ParseNumber(words[1], kLongestDelayMs);
    if (!ms) {
      why =
          Quoted(words[1]) + " is not a delay from 0 to " + std::to_string(kLongestDelayMs) + " ms";
      return std::nullopt;
    }
    return SetDelay{std::chrono::milliseconds(*ms)};
  }
  if (verb == "silent" || verb == "exception") {
    if (!Expect(words, 2, verb == "silent" ? "silent on|off" : "exception on|off", why)) {
      return std::nullopt;
    }
    const auto on = Switch(words[1], why);
    if (!on) return std::nullopt;
    if (verb == "silent") return SetSilent{*on};
    return SetException{*on};
  }
  if (verb == "drop") {
    if (!Expect(words, 1, "drop", why)) return std::nullopt;
    return DropNow{};
  }
  if (verb == "drop-after") {
    if (!Expect(words, 2, "drop-after REPLIES", why)) return std::nullopt;
    const auto replies = ParseNumber(words[1], kMostReplies);
    if (!replies) {
      why = Quoted(words[1]) + " is not a number of replies (0 for never)";
      return std::nullopt;
    }
    return SetDropAfter{*replies};
  }
  if (verb == "clear") {
    if (!Expect(words, 1, "clear", why)) return std::nullopt;
    return ClearAll{};
  }
  why = "unknown command " + Quoted(verb) +
        " (alarm, alarm-register, delay, silent, exception, drop, drop-after, clear)";
  return std::nullopt;
}

}  // namespace vedasim
