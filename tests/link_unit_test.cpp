// The link's reply check, the control queue's ending of commands and a
// failing clock at the start of a round: the parts that need no socket.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "runner/link/modbus_link.h"
#include "runner/units/control_queue.h"
#include "tests/fake_host.h"
#include "tests/test_device.h"

namespace {

using reply_check::Match;

// Feeds hand-made replies, failed rounds and a failing clock to the runner's parts and looks at
// what they conclude. The reply check sorts bytes into answer, exception, differing echo or no
// answer, and a differing echo has a form that ParseReply still accepts. In the queue tests a
// command enters through Add, IssueNext hands it to the device, and AfterRound settles whether it
// has ended. An ending goes to the callback given to Add, or to the output stream as a JSON line
// if there was none.
ModbusRequest Read(std::uint8_t function, int address, int count) {
  return ModbusRequest{function, address, count, {}};
}

TEST(ReplyCheck, TakesOnlyWhatTheRequestImplies) {
  const ModbusRequest registers = Read(modbus_pdu::kReadRegisters, 8601, 2);
  const ModbusRequest bits = Read(modbus_pdu::kReadBits, 8101, 9);
  const ModbusRequest single{modbus_pdu::kWriteRegister, 3510, 1, {1}};
  const ModbusRequest multiple{modbus_pdu::kWriteRegisters, 3501, 1, {245}};
  struct Case {
    const char* what;
    // A reference, so the requests above must outlive the table.
    const ModbusRequest& request;
    std::vector<std::uint8_t> pdu;
    Match match;
  };
  // A read reply must have exactly the length that the count implies: two registers give a byte
  // count of 4 and six bytes in all, and nine bits give a byte count of 2. An exception must be
  // two bytes long and carry the request's function code plus 0x80, so 0x83 fits a read with code
  // 3 and 0x81 does not. An echo of the right length and function but with another address, value
  // or count is a differing echo, while a cut one is no answer.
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
      {"multiple echo", multiple, {16, 0x0D, 0xAD, 0, 1}, Match::kAnswer},
      {"multiple echo of another count", multiple, {16, 0x0D, 0xAD, 0, 2}, Match::kEchoDiffers},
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
  ASSERT_EQ(modbus_pdu::ParseReply(single, echo.data(), echo.size(), bits, registers),
            modbus_pdu::ReplyKind::kAnswer);
  // For a single write the echoed value lands in entry 0. The request wrote 1, so another number
  // there is what shows the failure.
  EXPECT_NE(registers[0], 1);

  const ModbusRequest multiple{modbus_pdu::kWriteRegisters, 3501, 1, {245}};
  echo = reply_check::DifferingEcho(multiple);
  ASSERT_EQ(modbus_pdu::ParseReply(multiple, echo.data(), echo.size(), bits, registers),
            modbus_pdu::ReplyKind::kAnswer);
  // For a multiple write entry 0 holds the function code and entry 1 the count, so here the count
  // has to differ from the one register requested.
  EXPECT_EQ(registers[0], 16);
  EXPECT_NE(registers[1], 1);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 9, Json::Value(Json::objectValue)); }

  // Declared before the device, so it is destroyed after it and the controller outlives the device
  // that was initialised with it.
  HostFixture fixture;
  TestVedadud device;
};

TEST_F(DeviceTest, AFailingClockStillStartsTheRound) {
  fixture.host->local_time_fails = true;
  EXPECT_NO_THROW(device.RefreshStatus());
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(fixture.host->pending.has_value());
  EXPECT_EQ(fixture.host->pending->address, 3501);
  EXPECT_EQ(fixture.host->pending->count, 17);
  EXPECT_FALSE(device.IsStalled());
}

UnitPoller::Round Failed() { return {UnitPoller::Outcome::kFailed, "no reply", false, {}}; }

TEST_F(DeviceTest, ACommandForAQuietUnitEndsAfterFiveFailedRoundsWithoutHoldingTheRun) {
  ControlQueue queue;
  std::vector<ControlOutcome> outcomes;
  ASSERT_EQ(queue.Add(206, "3510,1", [&](const ControlOutcome& o) { outcomes.push_back(o); }), "");
  // A command with a callback is not one of the command line's.
  EXPECT_TRUE(queue.Empty());
  // The command is still pending, yet the queue counts as finished: a command with a callback must
  // not keep the run alive.
  EXPECT_TRUE(queue.Finished());
  std::ostringstream out;
  // The command is never issued here, so failed rounds count against it even while it waits. Four
  // leave it pending and the fifth ends it.
  for (int round = 1; round <= 4; ++round) queue.AfterRound(device, Failed(), out, std::nullopt);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(queue.Due());
  queue.AfterRound(device, Failed(), out, std::nullopt);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].code, 206);
  EXPECT_EQ(outcomes[0].status, -1);
  EXPECT_EQ(outcomes[0].reason, "unit not answering: no reply");
  EXPECT_FALSE(queue.Due());
  EXPECT_EQ(out.str(), "");  // the outcome went only to the callback
}

TEST_F(DeviceTest, ACommandTheDeviceRefusesSaysWhyOnItsLine) {
  ControlQueue queue;
  ASSERT_EQ(queue.Add(310, R"({"signal_id":"150800340010","SetValue":9.9})"), "");
  EXPECT_FALSE(queue.Empty());
  EXPECT_FALSE(queue.Finished());
  // The device refuses 9.9 at this point because the lowest value it takes is 10.0. The line is
  // written later, by AfterRound, and the 4 passed there becomes its "unit" field.
  queue.IssueNext(device);
  std::ostringstream out;
  queue.AfterRound(device, {UnitPoller::Outcome::kInterrupted, "", false, {}}, out, 4u);
  EXPECT_EQ(out.str(),
            R"({"control":310,"reason":"out of range: \"SetValue\" of 150800340010 must be )"
            R"(10.0 to 95.0","result":-1,"status":3,"unit":4})"
            "\n");
  EXPECT_TRUE(queue.Finished());
  // Finished says that the commands have ended, not that they succeeded, so a refused one leaves
  // the two answers different.
  EXPECT_FALSE(queue.AllAcknowledged());
}

TEST_F(DeviceTest, CommandsMayBeAddedWhileThePortThreadFollowsThem) {
  ControlQueue queue;
  // Atomic because the adder thread and this one both work on the counters while the loop below
  // reads them.
  std::atomic<int> ended{0};
  std::atomic<int> refused{0};
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) {
      // A full queue refuses; what it took ends.
      if (!queue.Add(206, "3510,1", [&](const ControlOutcome&) { ++ended; }).empty()) ++refused;
    }
  });
  std::ostringstream out;
  // Each Add ends up in one counter or the other, either when it is refused or when its callback
  // runs. A lost command would keep the sum below 200 and the loop would not end.
  while (ended + refused < 200) {
    if (queue.Due()) queue.IssueNext(device);
    queue.AfterRound(device, Failed(), out, std::nullopt);
    if (ended + refused < 200 && !queue.Due()) std::this_thread::yield();
  }
  adder.join();
  EXPECT_GT(ended, 0);
  EXPECT_TRUE(queue.Finished());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
