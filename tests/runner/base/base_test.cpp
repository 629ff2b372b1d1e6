// The base room's byte and text pieces: big-endian words as Modbus puts them
// on the wire, UTF-8 as RFC 3629 defines it, and a command input as a
// refusal names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner/base/bytes.h"
#include "runner/base/quoted.h"
#include "runner/base/utf8.h"

using namespace vedahost;

namespace {

TEST(BigEndianWords, PutAndReadTheHighByteFirst) {
  struct Case {
    int value;
    std::vector<std::uint8_t> bytes;
  };
  // 0x006B is the starting address 107 of Modbus's own read-registers
  // example request (03 00 6B 00 03).
  const Case cases[] = {
      {0x0000, {0x00, 0x00}}, {0x006B, {0x00, 0x6B}}, {0x1234, {0x12, 0x34}},
      {0xFF00, {0xFF, 0x00}}, {0x00FF, {0x00, 0xFF}}, {0xFFFF, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out = {0xAA};  // appended after what is there
    PutU16(out, c.value);
    std::vector<std::uint8_t> expected = {0xAA};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << c.value;
    EXPECT_EQ(ReadU16(c.bytes.data()), c.value) << c.value;
  }
  // Only the low 16 bits go out: a negative word, or one too wide, wraps.
  std::vector<std::uint8_t> wide;
  PutU16(wide, 0x12345);
  PutU16(wide, -1);
  EXPECT_EQ(wide, (std::vector<std::uint8_t>{0x23, 0x45, 0xFF, 0xFF}));
}

TEST(Utf8, DecodesEachFormAndRefusesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned point;      // when valid
    std::size_t length;  // 0: not UTF-8
  };
  const Case cases[] = {
      {"ASCII", "A", 0x41, 1},
      {"NUL", std::string(1, '\0'), 0x00, 1},
      {"two bytes, U+00E9", "\xC3\xA9", 0xE9, 2},
      {"lowest of two bytes, U+0080", "\xC2\x80", 0x80, 2},
      {"three bytes, U+20AC", "\xE2\x82\xAC", 0x20AC, 3},
      {"lowest of three bytes, U+0800", "\xE0\xA0\x80", 0x800, 3},
      {"last before the surrogates, U+D7FF", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first after the surrogates, U+E000", "\xEE\x80\x80", 0xE000, 3},
      {"four bytes, U+1F600", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest, U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong NUL", "\xC0\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate U+D800", "\xED\xA0\x80", 0, 0},
      {"surrogate U+DFFF", "\xED\xBF\xBF", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"byte FF", "\xFF", 0, 0},
      {"cut short after two of three", "\xE2\x82", 0, 0},
      {"cut short after the lead", "\xC3", 0, 0},
      {"a lead then ASCII", "\xC3(", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Step step = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(step.length, c.length) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(step.point, c.point) << c.name;
    }
    EXPECT_EQ(IsUtf8(c.bytes), c.length == c.bytes.size()) << c.name;
    // Inside a text, the same: good text around it changes nothing.
    const std::string inside = "ok " + c.bytes + " ok";
    EXPECT_EQ(DecodeUtf8(inside, 3).length, c.length) << c.name;
    EXPECT_EQ(IsUtf8(inside), c.length > 0) << c.name;
  }
  EXPECT_TRUE(IsUtf8(""));
  EXPECT_EQ(DecodeUtf8("A", 1).length, 0u);  // past the end
}

TEST(QuotedInput, WholeUpToTwoHundredBytesElseBySize) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string at_most(200, 'x');
  const Case cases[] = {
      {"", "''"},
      {"22.5", "'22.5'"},
      {at_most, "'" + at_most + "'"},
      {at_most + "y", "the input of 201 bytes"},
      {std::string(4096, 'z'), "the input of 4096 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.input), c.expected) << c.input.size();
}

}  // namespace
