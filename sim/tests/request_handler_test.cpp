// The answer to each kind of request: normal replies, the exception codes of
// the unit, and that writes reach the unit only when accepted.
#include "sim/request_handler.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace vedasim {
namespace {

std::vector<std::uint8_t> Pdu(std::initializer_list<int> bytes) {
  // Each int is narrowed to one byte, so callers must keep to 0 to 255.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Function, address, then 16-bit words.
std::vector<std::uint8_t> Words(int function, std::initializer_list<int> words) {
  std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(function)};
  for (int w : words) {
    // Modbus sends the high byte of a word first: 8001 is 0x1F41 and goes out as 0x1F, 0x41.
    pdu.push_back(static_cast<std::uint8_t>(w >> 8));
    pdu.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return pdu;
}

// Write multiple registers: address, values, with a byte count that matches unless given.
std::vector<std::uint8_t> Write16(int address, std::vector<int> values, int byte_count = -1) {
  // The register count comes from the list, so {450, 330} at 3505 gives function 16, address
  // 0x0DB1, count 2, byte count 4 and four data bytes.
  std::vector<std::uint8_t> pdu = Words(16, {address, static_cast<int>(values.size())});
  // Each register takes two bytes. A byte count given by the caller goes in unchanged, which is
  // how a mismatched request is built.
  pdu.push_back(static_cast<std::uint8_t>(byte_count < 0 ? 2 * values.size() : byte_count));
  for (int v : values) {
    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
    pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return pdu;
}

TEST(RequestHandler, AnswersEachRequestAsTheUnitDoes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pdu;
    int exception;  // 0: a normal reply
  };
  // Exception 1 is an illegal function, 2 an illegal address, 3 an illegal value. Some requests
  // are wrong in two ways and fix the order of checks: 2001 coils from 8001 also run past the
  // block, yet the count decides and the answer is 3. Likewise 0x1234 written to coil 8017 gives
  // 3, while the valid 0xFF00 gets as far as the address and gives 2.
  const Case cases[] = {
      {"read polled coils", Words(1, {8001, 81}), 0},
      {"read coils spanning two blocks", Words(1, {8601, 64}), 0},
      {"read no coil", Words(1, {8001, 0}), 3},
      {"read too many coils", Words(1, {8001, 2001}), 3},
      {"read coils outside", Words(1, {8082, 1}), 2},
      {"read polled registers", Words(3, {8001, 87}), 0},
      {"read set-points", Words(3, {3501, 17}), 0},
      {"read too many registers", Words(3, {3501, 126}), 3},
      {"read past the set-points", Words(3, {3517, 2}), 2},
      {"read below the map", Words(3, {0, 1}), 2},
      {"write a set-point", Words(6, {3501, 250}), 0},
      {"write a set-point out of range", Words(6, {3501, 401}), 3},
      {"write a measurement", Words(6, {8005, 1}), 2},
      {"write set-points", Write16(3505, {450, 330}), 0},
      {"write an unknown on/off value", Write16(3510, {2}), 3},
      {"write past the set-points", Write16(3517, {0, 0}), 2},
      {"write with a wrong byte count", Write16(3501, {250}, 3), 3},
      {"write no register", Write16(3501, {}), 3},
      {"write a coil", Words(5, {8017, 0xFF00}), 2},
      {"write a coil with a bad value", Words(5, {8017, 0x1234}), 3},
      {"write coils", Pdu({15, 0x1F, 0x51, 0, 2, 1, 3}), 2},
      {"write coils with a wrong byte count", Pdu({15, 0x1F, 0x51, 0, 2, 2, 3, 0}), 3},
      {"read input registers", Words(4, {8001, 1}), 1},
      {"read discrete inputs", Words(2, {8001, 1}), 1},
      {"identify", Pdu({0x2B, 0x0E, 1, 0}), 1},
      {"a read cut short", Pdu({3, 0x0D}), 3},
      {"nothing", Pdu({}), 1},
  };
  for (const Case& c : cases) {
    // A new unit for each case keeps an accepted write from changing the outcome of a later one.
    UnitModel model;
    ReplyImage image;
    const Answer answer = HandleRequest(model, c.pdu.data(), c.pdu.size(), image);
    if (c.exception == 0) {
      EXPECT_EQ(answer.kind, Answer::Kind::kReply) << c.what;
    } else {
      EXPECT_EQ(answer.kind, Answer::Kind::kException) << c.what;
      EXPECT_EQ(answer.exception, c.exception) << c.what;
    }
  }
}

TEST(RequestHandler, ReadsCopyTheUnitsValuesIntoTheImage) {
  UnitModel model;
  // Coil 8023 is off in a new unit, so forcing it on shows that the image carries the unit's
  // present state.
  ASSERT_TRUE(model.ForceBit(8023, true));
  ReplyImage image;
  const auto read_bits = Words(1, {8001, 81});
  ASSERT_EQ(HandleRequest(model, read_bits.data(), read_bits.size(), image).kind,
            Answer::Kind::kReply);
  const modbus_mapping_t* m = image.get();
  // The image's tables begin at its start address, so the index is the address less start_bits.
  // The range is the block just read, where Bit has a value to dereference.
  for (std::uint16_t a = 8001; a <= 8081; ++a) {
    EXPECT_EQ(m->tab_bits[a - m->start_bits] != 0, *model.Bit(a)) << a;
  }
  EXPECT_EQ(m->tab_bits[8023 - m->start_bits], 1);

  // The second request reuses the image, now for registers, and covers the block 8601 to 8626 to
  // its end.
  const auto read_registers = Words(3, {8601, 26});
  ASSERT_EQ(HandleRequest(model, read_registers.data(), read_registers.size(), image).kind,
            Answer::Kind::kReply);
  for (std::uint16_t a = 8601; a <= 8626; ++a) {
    EXPECT_EQ(m->tab_registers[a - m->start_registers], *model.Register(a)) << a;
  }
}

TEST(RequestHandler, OnlyAcceptedWritesReachTheUnit) {
  UnitModel model;
  ReplyImage image;
  const auto off = Words(6, {3510, 0});
  ASSERT_EQ(HandleRequest(model, off.data(), off.size(), image).kind, Answer::Kind::kReply);
  // The running coil follows the on/off register at once, without any time passing.
  EXPECT_EQ(model.Bit(8001), false);
  const auto bad = Write16(3509, {250, 5});  // 3509 would take 250, 3510 cannot take 5
  EXPECT_EQ(HandleRequest(model, bad.data(), bad.size(), image).exception, 3);
  // 200 is the value 3509 started with. Had the handler stored values one by one, 250 would be
  // here already when 3510 refused the 5.
  EXPECT_EQ(model.Register(3509), 200);
  EXPECT_EQ(model.Register(3510), 0);
  // The same register takes function 16 as well as the function 6 used above.
  const auto on = Write16(3510, {1});
  ASSERT_EQ(HandleRequest(model, on.data(), on.size(), image).kind, Answer::Kind::kReply);
  EXPECT_EQ(model.Bit(8001), true);
}

}  // namespace
}  // namespace vedasim
