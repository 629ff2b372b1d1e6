// The poll cycle: the eleven requests of a round, where each reply lands,
// and the acknowledgement of writes.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/poll_plan.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

// Init comes after the unit's patterns are set and gives the device data id 42, which the tests
// find again at the start of the record. The patterns are functions of the address, so that a
// block copied to the wrong place can be told from the right one.
class PollCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.unit.register_value = PatternRegister;
    fixture.unit.bit_value = PatternBit;
    device.Init(fixture.controller, 42, Json::Value(Json::objectValue));
  }

  FakeHost& host() { return *fixture.host; }

  HostFixture fixture;
  TestVedadud device;
};

// One request as the host records it: the function code, the first address and how many registers
// or bits are read from there.
struct ExpectedRequest {
  std::uint8_t function;
  int address;
  int count;
};

TEST_F(PollCycleTest, FullRoundIssuesElevenRequestsInOrderAndFillsEveryBlock) {
  EXPECT_EQ(fixture.RunRound(device), 11);

  const ExpectedRequest expected[] = {
      {modbus_pdu::kReadRegisters, 3501, 17}, {modbus_pdu::kReadBits, 8001, 81},
      {modbus_pdu::kReadRegisters, 8001, 87}, {modbus_pdu::kReadBits, 8101, 36},
      {modbus_pdu::kReadBits, 8141, 36},      {modbus_pdu::kReadRegisters, 8101, 40},
      {modbus_pdu::kReadRegisters, 8141, 40}, {modbus_pdu::kReadBits, 8601, 32},
      {modbus_pdu::kReadBits, 8633, 32},      {modbus_pdu::kReadRegisters, 8601, 26},
      {modbus_pdu::kReadRegisters, 8633, 26},
  };
  // Fatal, because the loop below indexes eleven entries.
  ASSERT_EQ(host().requests.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(host().requests[i].function, expected[i].function) << i;
    EXPECT_EQ(host().requests[i].address, expected[i].address) << i;
    EXPECT_EQ(host().requests[i].count, expected[i].count) << i;
  }
  EXPECT_EQ(host().CallsNamed("SendSP").size(), 1u);
  // The state is 11 while the first request is outstanding and moves on by one per reply, so the
  // eleventh request is state 21. The last reply leaves it there.
  EXPECT_EQ(device.PollState(), 21);

  // Every block holds what the unit served, at the offset of its table row.
  struct Block {
    // Offsets are in bytes: a register takes two, a bit one. The blocks adjoin: 17 registers from
    // 4 end at 4 + 34 = 38, the 81 bits from there end at 119, and the last block ends at 641 + 52
    // = 693, where the time stamp begins.
    std::size_t offset;
    bool registers;
    int first;
    int count;
  };
  const Block blocks[] = {{4, true, 3501, 17},    {38, false, 8001, 81},  {119, true, 8001, 87},
                          {293, false, 8101, 36}, {329, false, 8141, 36}, {365, true, 8101, 40},
                          {445, true, 8141, 40},  {525, false, 8601, 32}, {557, false, 8633, 32},
                          {589, true, 8601, 26},  {641, true, 8633, 26}};
  const std::vector<unsigned char>& record = host().records_sent.at(0);
  for (const Block& b : blocks) {
    for (int i = 0; i < b.count; ++i) {
      if (b.registers) {
        std::uint16_t value;
        std::memcpy(&value, record.data() + b.offset + 2 * i, 2);
        // Fatal, so a misplaced block is reported once and not for each value in it.
        ASSERT_EQ(value, PatternRegister(b.first + i)) << "register " << b.first + i;
      } else {
        ASSERT_EQ(record[b.offset + i], PatternBit(b.first + i) ? 1 : 0) << "bit " << b.first + i;
      }
    }
  }
  std::uint32_t data_id;
  std::memcpy(&data_id, record.data(), 4);
  EXPECT_EQ(data_id, 42u);
}

TEST_F(PollCycleTest, PartialRoundKeepsLaterBlocksFromThePreviousRound) {
  fixture.RunRound(device);
  const std::vector<unsigned char> first = host().records_sent.at(0);

  // Flipping all sixteen bits makes every register differ from the first round, so a stale value
  // cannot pass for a new one.
  fixture.unit.register_value = [](int address) { return PatternRegister(address) ^ 0xFFFF; };
  device.RefreshStatus();
  EXPECT_EQ(fixture.Serve(device, 3), 3);  // registers 3501, bits 8001, registers 8001
  // Three replies move the state from 11 to 14, where the fourth request is outstanding and goes
  // unanswered.
  EXPECT_EQ(device.PollState(), 14);
  EXPECT_EQ(device.RegisterAt(4), PatternRegister(3501) ^ 0xFFFF);
  EXPECT_EQ(device.RegisterAt(119), PatternRegister(8001) ^ 0xFFFF);
  // Later blocks and the time stamp still hold the first round's bytes.
  EXPECT_EQ(0, std::memcmp(device.RecordBytes() + 293, first.data() + 293, 700 - 293));
  // This is the send of the first, complete round; the partial one adds none.
  EXPECT_EQ(host().CallsNamed("SendSP").size(), 1u);
}

TEST_F(PollCycleTest, ReplyInLastStateCopiesTheLastBlockAgainAndCompletesAgain) {
  fixture.RunRound(device);
  fixture.unit.register_value = [](int) { return 0xBEEF; };
  const ModbusRequest last{modbus_pdu::kReadRegisters, 8633, 26, {}};
  // The request has to be outstanding before the reply is processed, since a reply that answers no
  // request goes to on_error.
  device.modbus_read_registers(8633, 26);
  std::vector<std::uint8_t> reply = fixture.unit.Reply(last);
  EXPECT_EQ(device.process(reply.data(), reply.size()), 0);
  EXPECT_EQ(device.PollState(), 21);
  EXPECT_EQ(device.RegisterAt(641), 0xBEEF);
  // The repeated last reply runs round completion a second time, so the record is sent again.
  EXPECT_EQ(host().CallsNamed("SendSP").size(), 2u);
}

// An acknowledgement arrives in a command poll state with register entries
// 0 and 1 as the framework stored them.
struct AckCase {
  // The write state the device is in when the reply arrives; it selects which entries are compared
  // with expected_echo.
  int state;
  int expected_echo;
  std::uint16_t entry0;
  std::uint16_t entry1;
  // The resulting writeStatus_: 1 when the reply matches the write, 3 when it does not.
  int status;
};

class AcknowledgementTest : public PollCycleTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AcknowledgementTest, SetsWriteStatusAndEndsTheExchange) {
  const AckCase& c = GetParam();
  // The state is set directly, so that each comparison is tested without issuing a write first.
  device.pollState_ = c.state;
  device.expectedEcho_ = c.expected_echo;
  device.registerTable_[0] = c.entry0;
  device.registerTable_[1] = c.entry1;
  // Counted beforehand, so that only a Reset caused by the acknowledgement is measured.
  const std::size_t resets = host().CallsNamed("Reset").size();

  EXPECT_EQ(device.process_payload(SPModbus::TAB_REGISTERS, 1), 0);
  EXPECT_EQ(device.writeStatus_, c.status);
  EXPECT_EQ(host().CallsNamed("Reset").size(), resets + 1);
  EXPECT_EQ(device.PollState(), c.state);  // unchanged until the next round

  // Further replies get the same treatment until RefreshStatus.
  device.writeStatus_ = -1;
  EXPECT_EQ(device.process_payload(SPModbus::TAB_REGISTERS, 1), 0);
  EXPECT_EQ(device.writeStatus_, c.status);
}

// In state 206 entry 0 must equal the expected echo: 25 against 25 gives 1, 24 against 25 gives 3
// even though entry 1 is 25. In the other states entry 0 must be 16, the function code for writing
// several registers, and entry 1 the expected echo. So 16 and 2 pass for an echo of 2, while 16
// and 3 or 2 and 2 fail.
INSTANTIATE_TEST_SUITE_P(States, AcknowledgementTest,
                         ::testing::Values(AckCase{206, 0, 0, 0, 1}, AckCase{206, 25, 25, 0, 1},
                                           AckCase{206, 25, 24, 25, 3}, AckCase{210, 2, 16, 2, 1},
                                           AckCase{210, 2, 16, 3, 3}, AckCase{210, 2, 2, 2, 3},
                                           AckCase{500, 1, 16, 1, 1}, AckCase{506, 1, 16, 0, 3},
                                           AckCase{600, 1, 16, 1, 1}, AckCase{600, 1, 15, 1, 3},
                                           AckCase{602, 1, 16, 1, 1}, AckCase{602, 1, 0x90, 1, 3}));

TEST_F(PollCycleTest, RejectedCommandStatesAndOtherStatesIgnoreReplies) {
  for (int state : {0, 10, 22, 207, 310, 320, 501, 601}) {
    device.pollState_ = state;
    device.writeStatus_ = -1;
    // All recorded host calls are counted, so an ignored reply may not cause a Reset or any other
    // call.
    const std::size_t calls = host().calls.size();
    EXPECT_EQ(device.process_payload(SPModbus::TAB_REGISTERS, 1), 1) << state;
    EXPECT_EQ(device.writeStatus_, -1) << state;
    EXPECT_EQ(host().calls.size(), calls) << state;
  }
}

// Polling starts again at 11 without settling the write: -1 stays visible and is turned into
// neither success nor failure.
TEST_F(PollCycleTest, RefreshStatusLeavesAnUnacknowledgedWriteAtMinusOne) {
  device.pollState_ = 206;
  device.writeStatus_ = -1;
  device.RefreshStatus();
  EXPECT_EQ(device.PollState(), 11);
  EXPECT_EQ(device.writeStatus_, -1);
}

TEST_F(PollCycleTest, ExceptionReplyToAWriteFailsTheWriteNeverAcknowledgesIt) {
  // A single write of 0 and a multiple write of one register, each answered
  // with an exception.
  struct Case {
    int state;
    int expected_echo;
    bool single;
  };
  // An echo of 0 is the risky case, because a table entry that merely holds 0 would match it.
  // 0xFFFF covers the other end of the range.
  for (const Case& c : {Case{206, 0, true}, Case{206, 0xFFFF, true}, Case{600, 1, false}}) {
    device.pollState_ = c.state;
    device.expectedEcho_ = c.expected_echo;
    device.writeStatus_ = -1;
    const unsigned short value = static_cast<unsigned short>(c.expected_echo);
    if (c.single) {
      device.modbus_write_register(3510, value);
    } else {
      device.modbus_write_registers(3501, 1, &value);
    }
    // An exception reply carries the request's function code with the high bit set, so 0x10
    // becomes 0x90, followed by an exception code.
    std::uint8_t reply[] = {static_cast<std::uint8_t>(host().pending->function | 0x80), 0x02};
    // An exception to a write counts as handled and returns 0; the same kind of reply to a poll
    // request returns -1 in the next test.
    EXPECT_EQ(device.process(reply, sizeof reply), 0);
    EXPECT_EQ(device.writeStatus_, 3) << c.state << " " << c.expected_echo;
  }
}

TEST_F(PollCycleTest, ReplyThatDoesNotAnswerGoesToOnErrorAndKeepsTheTables) {
  device.RefreshStatus();  // registers 3501, count 17 outstanding
  // A marker that would be overwritten if the rejected reply reached the register table.
  device.registerTable_[0] = 0x1234;
  testing::internal::CaptureStdout();
  std::uint8_t exception[] = {0x83, 0x02};
  EXPECT_EQ(device.process(exception, sizeof exception), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "SPModbus get error\n");
  EXPECT_EQ(device.registerTable_[0], 0x1234);
  // The state stays at the first request, yet nothing is outstanding any more: the device neither
  // repeats the request nor moves on by itself.
  EXPECT_EQ(device.PollState(), 11);
  EXPECT_FALSE(device.OutstandingRequest().has_value());
}

}  // namespace
