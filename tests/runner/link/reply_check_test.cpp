// The link's reply check: which replies answer a request, and the echo that
// makes the device see a failed write.
#include "runner/link/reply_check.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vedahost;

namespace {

using reply_check::Match;

// Builds a read request. The empty last member is the list of values to write, which a read has
// none of, so function, address and count alone decide what a fitting reply looks like.
ModbusRequest Read(std::uint8_t function, int address, int count) {
  return ModbusRequest{function, address, count, {}};
}

TEST(ReplyCheck, TakesOnlyWhatTheRequestImplies) {
  // Two registers imply a byte count of 4. The nine bits below imply 2, since the ninth bit needs
  // a second byte, which is why a reply of one byte 0xFF is refused for them.
  const ModbusRequest registers = Read(modbus_pdu::kReadRegisters, 8601, 2);
  const ModbusRequest bits = Read(modbus_pdu::kReadBits, 8101, 9);
  // The echoes in the table carry the address high byte first: 3510 is 0x0D 0xB6, and 3501 of the
  // multiple write is 0x0D 0xAD.
  const ModbusRequest single{modbus_pdu::kWriteRegister, 3510, 1, {1}};
  const ModbusRequest multiple{modbus_pdu::kWriteRegisters, 3501, 1, {245}};
  struct Case {
    const char* what;
    const ModbusRequest& request;
    std::vector<std::uint8_t> pdu;
    Match match;
  };
  // An exception is exactly two bytes, the request's function plus 0x80 and a code, so 0x83 fits
  // function 3 and 0x81 does not. A write's echo has five bytes; kEchoDiffers is kept for one of
  // the right function and length whose address, value or count is another. A wrong length or
  // function is kNoAnswer.
  const Case cases[] = {
      {"registers", registers, {3, 4, 0x21, 0x99, 0x21, 0x9A}, Match::kAnswer},
      {"byte count short", registers, {3, 2, 0x21, 0x99}, Match::kNoAnswer},
      {"byte count long", registers, {3, 6, 0, 1, 0, 2, 0, 3}, Match::kNoAnswer},
      {"byte count odd", registers, {3, 3, 0, 1, 0}, Match::kNoAnswer},
      {"byte count right, data short", registers, {3, 4, 0, 1, 0}, Match::kNoAnswer},
      {"over-long", registers, {3, 4, 0, 1, 0, 2, 0x12}, Match::kNoAnswer},
      {"input registers", registers, {4, 4, 0, 1, 0, 2}, Match::kNoAnswer},
      {"bits", bits, {1, 2, 0xFF, 0x01}, Match::kAnswer},
      {"bits, a byte short", bits, {1, 1, 0xFF}, Match::kNoAnswer},
      {"exception", registers, {0x83, 2}, Match::kException},
      {"exception to another function", registers, {0x81, 2}, Match::kNoAnswer},
      {"exception with a tail", registers, {0x83, 2, 0}, Match::kNoAnswer},
      {"too short", registers, {3}, Match::kNoAnswer},
      {"single echo", single, {6, 0x0D, 0xB6, 0, 1}, Match::kAnswer},
      {"single echo of another value", single, {6, 0x0D, 0xB6, 0, 0}, Match::kEchoDiffers},
      {"single echo of another address", single, {6, 0x0D, 0xB7, 0, 1}, Match::kEchoDiffers},
      {"single echo cut short", single, {6, 0x0D, 0xB6, 0}, Match::kNoAnswer},
      {"single echo with a tail", single, {6, 0x0D, 0xB6, 0, 1, 0}, Match::kNoAnswer},
      {"multiple echo", multiple, {16, 0x0D, 0xAD, 0, 1}, Match::kAnswer},
      {"multiple echo of another count", multiple, {16, 0x0D, 0xAD, 0, 2}, Match::kEchoDiffers},
      {"multiple echo with a tail", multiple, {16, 0x0D, 0xAD, 0, 1, 0x12, 0x34}, Match::kNoAnswer},
      {"single echo to a multiple write", multiple, {6, 0x0D, 0xAD, 0, 245}, Match::kNoAnswer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_check::Check(c.request, c.pdu.data(), c.pdu.size()), c.match) << c.what;
  }
}

TEST(ReplyCheck, ADifferingEchoIsTakenByTheDeviceAsAFailedWrite) {
  modbus_pdu::BitTable bits{};
  modbus_pdu::RegisterTable registers{};
  const ModbusRequest single{modbus_pdu::kWriteRegister, 3510, 1, {1}};
  std::vector<std::uint8_t> echo = reply_check::DifferingEcho(single);
  // The made-up echo has to parse as an ordinary answer. The failure then shows in the echoed
  // fields and not as a reply the device cannot read. The assertion comes first because the
  // registers mean something only after a successful parse.
  ASSERT_EQ(modbus_pdu::ParseReply(single, echo.data(), echo.size(), bits, registers),
            modbus_pdu::ReplyKind::kAnswer);
  EXPECT_NE(registers[0], 1);

  const ModbusRequest multiple{modbus_pdu::kWriteRegisters, 3501, 1, {245}};
  echo = reply_check::DifferingEcho(multiple);
  ASSERT_EQ(modbus_pdu::ParseReply(multiple, echo.data(), echo.size(), bits, registers),
            modbus_pdu::ReplyKind::kAnswer);
  // For a multiple write the parsed reply begins with function code 16, which has to match the
  // request. The field after it must differ from 1, the number of registers the request wrote.
  EXPECT_EQ(registers[0], 16);
  EXPECT_NE(registers[1], 1);
}

}  // namespace
