// Requests as they go on the wire, and which replies answer them.
#include "host/modbus_pdu.h"

#include <gtest/gtest.h>

namespace {

using modbus_pdu::ReplyKind;

// Checks the layer that turns a Modbus request into bytes, refuses requests outside the protocol's
// limits and matches a reply to its request. ParseReply writes an accepted reply into a bit table
// or a register table from index 0, and a mismatch must leave both as they were. Requests are
// written as function, address, count and values, with no values for a read. The reply cases form
// a table that runs through one parameterised test.
TEST(ModbusPduTest, BuildsRequestsBigEndian) {
  EXPECT_EQ(modbus_pdu::BuildRequest({0x03, 3501, 17, {}}),
            (std::vector<std::uint8_t>{0x03, 0x0D, 0xAD, 0x00, 0x11}));
  EXPECT_EQ(modbus_pdu::BuildRequest({0x01, 8001, 81, {}}),
            (std::vector<std::uint8_t>{0x01, 0x1F, 0x41, 0x00, 0x51}));
  EXPECT_EQ(modbus_pdu::BuildRequest({0x06, 3510, 1, {1}}),
            (std::vector<std::uint8_t>{0x06, 0x0D, 0xB6, 0x00, 0x01}));
  EXPECT_EQ(
      modbus_pdu::BuildRequest({0x10, 3501, 2, {245, 0x1234}}),
      (std::vector<std::uint8_t>{0x10, 0x0D, 0xAD, 0x00, 0x02, 0x04, 0x00, 0xF5, 0x12, 0x34}));
}

TEST(ModbusPduTest, ValidatesModbusLimits) {
  // 125 registers make 250 data bytes, the most that Modbus allows in one read, so 126 is refused.
  EXPECT_EQ(modbus_pdu::Validate({0x03, 8001, 125, {}}), "");
  EXPECT_NE(modbus_pdu::Validate({0x03, 8001, 126, {}}), "");
  EXPECT_NE(modbus_pdu::Validate({0x03, -1, 1, {}}), "");
  // Two registers from 65535 would reach 65536, which no longer fits a 16-bit address.
  EXPECT_NE(modbus_pdu::Validate({0x03, 65535, 2, {}}), "");
  EXPECT_NE(modbus_pdu::Validate({0x01, 0, 0, {}}), "");
  // A multiple write may carry at most 123 registers. This has 124 with matching values, so the
  // count alone is at fault.
  EXPECT_NE(modbus_pdu::Validate({0x10, 0, 124, std::vector<std::uint16_t>(124)}), "");
  EXPECT_NE(modbus_pdu::Validate({0x10, 0, 2, {1}}), "");
  EXPECT_NE(modbus_pdu::Validate({0x04, 0, 1, {}}), "");
}

struct ReplyCase {
  const char* what;
  ModbusRequest request;
  std::vector<std::uint8_t> reply;
  ReplyKind kind;
  std::vector<std::uint16_t> registers;  // expected leading register entries
  std::vector<std::uint8_t> bits;        // expected leading bit entries
};

class ParseReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReplyTest, StoresAnswersAndRefusesTheRest) {
  const ReplyCase& c = GetParam();
  // Shorter than the ten-bit read below: an answer must grow it.
  const modbus_pdu::BitTable before(4, 7);
  modbus_pdu::BitTable bits = before;
  modbus_pdu::RegisterTable registers;
  // A filler that none of the cases expects, so a register that was not written can be told from
  // one that was.
  registers.fill(0x7777);
  EXPECT_EQ(modbus_pdu::ParseReply(c.request, c.reply.data(), c.reply.size(), bits, registers),
            c.kind)
      << c.what;
  if (c.kind == ReplyKind::kMismatch) {
    EXPECT_EQ(registers[0], 0x7777) << c.what;
    EXPECT_EQ(bits, before) << c.what;
  }
  for (std::size_t i = 0; i < c.registers.size(); ++i) EXPECT_EQ(registers[i], c.registers[i]);
  // Fatal on purpose: the loop below would index past the end of a table that had not grown.
  ASSERT_GE(bits.size(), c.bits.size()) << c.what;
  for (std::size_t i = 0; i < c.bits.size(); ++i) EXPECT_EQ(bits[i], c.bits[i]);
}

const ModbusRequest kRead2{0x03, 100, 2, {}};
// Ten bits need two data bytes, so a reply with a byte count of 1 does not answer this.
const ModbusRequest kBits10{0x01, 8001, 10, {}};
const ModbusRequest kWrite1{0x06, 3510, 1, {7}};
const ModbusRequest kWriteN{0x10, 3501, 2, {1, 2}};

// Bits come lowest first: 0b00000101 sets entries 0 and 2, and 0b10 in the second byte sets entry
// 9. A multiple write stores its function code 16 and then the count. An exception reply has 0x80
// added to the function code, so 0x90 belongs to 0x10. After an exception to a single write of 7,
// the first entry is the 16-bit complement 0xFFF8, which cannot equal the value written, and the
// exception code 3 follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReplyTest,
    ::testing::Values(
        ReplyCase{"registers",
                  kRead2,
                  {0x03, 4, 0x12, 0x34, 0xFF, 0xFF},
                  ReplyKind::kAnswer,
                  {0x1234, 0xFFFF},
                  {}},
        ReplyCase{"bits",
                  kBits10,
                  {0x01, 2, 0b00000101, 0b10},
                  ReplyKind::kAnswer,
                  {},
                  {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        ReplyCase{"single write echo",
                  kWrite1,
                  {0x06, 0x0D, 0xB6, 0x00, 0x07},
                  ReplyKind::kAnswer,
                  {7},
                  {}},
        ReplyCase{"multiple write",
                  kWriteN,
                  {0x10, 0x0D, 0xAD, 0x00, 0x02},
                  ReplyKind::kAnswer,
                  {16, 2},
                  {}},
        ReplyCase{
            "other function code", kRead2, {0x04, 4, 0, 1, 0, 2}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"other byte count", kRead2, {0x03, 2, 0, 1}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{
            "byte count beyond the data", kRead2, {0x03, 4, 0, 1}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"bit byte count", kBits10, {0x01, 1, 0xFF}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"exception to a read", kRead2, {0x83, 0x02}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"too short", kRead2, {0x03}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"empty", kRead2, {}, ReplyKind::kMismatch, {}, {}},
        ReplyCase{"echo of another address",
                  kWrite1,
                  {0x06, 0x0D, 0xB7, 0x00, 0x07},
                  ReplyKind::kMismatch,
                  {},
                  {}},
        ReplyCase{"exception to a single write",
                  kWrite1,
                  {0x86, 0x03},
                  ReplyKind::kWriteException,
                  {static_cast<std::uint16_t>(~7), 3},
                  {}},
        ReplyCase{"exception to a multiple write",
                  kWriteN,
                  {0x90, 0x04},
                  ReplyKind::kWriteException,
                  {0x90, 4},
                  {}}));

}  // namespace
