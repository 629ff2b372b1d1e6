// The control queue's ending of commands and a failing clock at the start of
// a round: the parts that need no socket.
#include "runner/units/control_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "runner/device/unit_command.h"
#include "runner/link/modbus_link.h"
#include "tests/support/fake_host.h"
#include "tests/support/parsed_command.h"
#include "tests/support/test_device.h"

using namespace vedahost;

namespace {

// Why the command line refuses `input` for `code`: its form, or a set-point
// the device would refuse; empty when it takes it.
std::string EdgeRefusal(int code, const std::string& input) {
  // Two checks share this string. A failed parse leaves its reason here. A successful one goes on
  // to DeviceWillRefuse, whose answer overwrites it and is empty for a command the device would
  // take.
  std::string why;
  if (auto command = vedahost::device::UnitCommand::Parse(code, input, why)) {
    why = command->DeviceWillRefuse();
  }
  return why;
}

// gtest builds a new fixture object for each test, so pending requests and device state never pass
// from one test to the next. Within one test they do persist, also across the cases of a loop.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 9, Json::Value(Json::objectValue)); }

  // Declared before the device, which is initialised with this fixture's controller: members are
  // destroyed in reverse order, so the host side outlives the device.
  HostFixture fixture;
  TestVedadud device;
};

TEST_F(DeviceTest, AFailingClockStillStartsTheRound) {
  // Set before RefreshStatus, so the clock already fails when the round starts. The round must
  // still leave its first read pending: 17 registers from 3501, that is 3501 to 3517.
  fixture.host->local_time_fails = true;
  EXPECT_NO_THROW(device.RefreshStatus());
  ASSERT_TRUE(fixture.host->pending.has_value());
  EXPECT_EQ(fixture.host->pending->address, 3501);
  EXPECT_EQ(fixture.host->pending->count, 17);
  EXPECT_FALSE(device.IsStalled());
}

// A round that ended without a reply. Its text, "no reply", comes back at the end of the reason
// given to a command that is dropped for it.
UnitPoller::Round Failed() {
  return {UnitPoller::Outcome::kFailed, "no reply", UnitPoller::Failure::kNoReply, {}};
}

// IssueNext is never called here, so the command ends purely by AfterRound counting failed rounds.
TEST_F(DeviceTest, ACommandForAQuietUnitEndsAfterFiveFailedRoundsWithoutHoldingTheRun) {
  ControlQueue queue;
  std::vector<ControlOutcome> outcomes;
  ASSERT_EQ(
      queue.Add(Parsed(206, "3510,1"), [&](const ControlOutcome& o) { outcomes.push_back(o); }),
      "");
  // A command with a callback is not one of the command line's.
  EXPECT_TRUE(queue.Empty());
  // Finished looks only at commands without a callback, so a waiting one from the page or MQTT
  // does not keep a run open, although Due still reports it.
  EXPECT_TRUE(queue.Finished());
  std::ostringstream out;
  // Four failures are one short of the bound: the command must still be waiting and its callback
  // not yet called.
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
  ASSERT_EQ(queue.Add(Parsed(310, R"({"signal_id":"150800340010","SetValue":9.9})")), "");
  EXPECT_FALSE(queue.Empty());
  EXPECT_FALSE(queue.Finished());
  // The device refuses here, since 9.9 is below 10.0, but the outcome is reported only by the
  // AfterRound that follows.
  queue.IssueNext(device);
  std::ostringstream out;
  // An interrupted round brings no failure text of its own, so the reason on the line can only be
  // the device's. The 4u becomes the line's "unit" field.
  queue.AfterRound(device, {UnitPoller::Outcome::kInterrupted, "", UnitPoller::Failure::kNone, {}},
                   out, 4u);
  // The input is repeated as the text that was given, with its quotes escaped, and the line ends
  // with a newline.
  EXPECT_EQ(out.str(),
            R"({"control":310,"input":"{\"signal_id\":\"150800340010\",\"SetValue\":9.9}",)"
            R"("reason":"out of range: \"SetValue\" of 150800340010 must be )"
            R"(10.0 to 95.0","result":-1,"status":3,"unit":4})"
            "\n");
  // A refused command has ended, so the run may finish, but it does not count as acknowledged.
  EXPECT_TRUE(queue.Finished());
  EXPECT_FALSE(queue.AllAcknowledged());
}

// What the page's and MQTT's set-points meet: the device refuses each one the
// command line refuses (EdgeRefusal), says why, and takes the edges of both
// ranges (18.0 to 40.0 and 10.0 to 95.0, inclusive, at most one decimal).
TEST_F(DeviceTest, TheDeviceRefusesTheSetPointsTheCommandLineRefuses) {
  // Each reason is matched as a part of the outcome's reason, and is not looked at for inputs that
  // are taken. 24.55 lies inside 10.0 to 95.0, so only its second decimal can refuse it.
  const struct {
    const char* input;
    bool taken;
    const char* reason;
  } kCases[] = {
      {R"({"signal_id":"150800310010","SetValue":40.1})", false,
       R"(out of range: "SetValue" of 150800310010 must be 18.0 to 40.0)"},
      {R"({"signal_id":"150800310010","SetValue":17.9})", false, "out of range"},
      {R"({"signal_id":"150800340010","SetValue":"99"})", false,
       R"(out of range: "SetValue" of 150800340010 must be 10.0 to 95.0)"},
      {R"({"signal_id":"150800340010","SetValue":24.55})", false,
       R"(refused by the device: "SetValue" has more than one decimal)"},
      {R"({"signal_id":"1","SetValue":24})", false,
       "refused by the device: not a set-point signal id (150800310010, 150800340010)"},
      {R"({"signal_id":"150800310010","SetValue":true})", false, "refused by the device"},
      {R"({"signal_id":"150800310010","SetValue":18})", true, ""},
      {R"({"signal_id":"150800310010","SetValue":40.0})", true, ""},
      {R"({"signal_id":"150800340010","SetValue":"10.0"})", true, ""},
      {R"({"signal_id":"150800340010","SetValue":95})", true, ""},
      {R"({"signal_id":150800340010,"SetValue":55})", true, ""},  // read as its digits
      {R"({"signal_id":true,"SetValue":24})", false, "refused by the device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(EdgeRefusal(310, c.input).empty(), c.taken) << EdgeRefusal(310, c.input);
    ControlQueue queue;
    std::vector<ControlOutcome> outcomes;
    ASSERT_EQ(
        queue.Add(Parsed(310, c.input), [&](const ControlOutcome& o) { outcomes.push_back(o); }),
        "");
    // Host and device are shared by all the cases. A write left pending by an earlier accepted
    // case would otherwise make a refused one look as if it had been written.
    fixture.host->pending.reset();
    queue.IssueNext(device);
    // Read before AfterRound, so it tells only what IssueNext did.
    const bool wrote = fixture.host->pending.has_value();
    std::ostringstream out;
    queue.AfterRound(device,
                     {UnitPoller::Outcome::kInterrupted, "", UnitPoller::Failure::kNone, {}}, out,
                     std::nullopt);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(wrote, c.taken);
    if (c.taken) {
      EXPECT_EQ(outcomes[0].result, 0);
      // The write got no answer from a unit, so the test asks only that the status is not 3, the
      // one a refusal gives.
      EXPECT_NE(outcomes[0].status, 3);
    } else {
      EXPECT_EQ(outcomes[0].result, -1);
      EXPECT_EQ(outcomes[0].status, 3);
      EXPECT_NE(outcomes[0].reason.find(c.reason), std::string::npos) << outcomes[0].reason;
    }
  }
}

// Each of the 200 additions must raise exactly one counter: `refused` when Add returns a reason,
// `ended` when the callback runs. A command that was lost would keep the loop below from ending.
TEST_F(DeviceTest, CommandsMayBeAddedWhileThePortThreadFollowsThem) {
  ControlQueue queue;
  std::atomic<int> ended{0};
  std::atomic<int> refused{0};
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) {
      // A full queue refuses; what it took ends.
      if (!queue.Add(Parsed(206, "3510,1"), [&](const ControlOutcome&) { ++ended; }).empty())
        ++refused;
    }
  });
  std::ostringstream out;
  while (ended + refused < 200) {
    if (queue.Due()) queue.IssueNext(device);
    queue.AfterRound(device, Failed(), out, std::nullopt);
    // With nothing due, the adder gets a chance to run instead of this loop spinning on an empty
    // queue.
    if (ended + refused < 200 && !queue.Due()) std::this_thread::yield();
  }
  adder.join();
  EXPECT_GT(ended, 0);
  EXPECT_TRUE(queue.Finished());
  EXPECT_EQ(out.str(), "");
}

// What a command's input may be, whoever gives it: the page, MQTT, --control
// or a site file. Each refusal names why in a line that does not repeat a
// long input.
TEST(ControlCheck, InputsThatCannotBeCommandsAreRefusedWithAReason) {
  // 2,002 bytes, well under the 4,096 limit, so it is the nesting or the form that gets refused
  // and not the length.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    const char* what;
    int code;
    std::string input;
    const char* reason;  // empty: taken
  };
  // Parse judges form, not range, so "-24.5" is taken here. Register lists are checked at the top
  // end: "65534,1,2" fills 65534 and 65535, while "65535,1,2" would need 65536. The padded object
  // is 44 bytes plus 4,053 blanks, one byte over the limit. 0xDB6 is 3510, so only its notation is
  // wrong. The NUL case passes its length, 13, because a plain literal would stop at the NUL.
  const Case cases[] = {
      {"a set-point", 310, R"({"signal_id":"150800310010","SetValue":24.5})", ""},
      {"a set-point as text", 310, R"({"signal_id":"150800310010","SetValue":"-24.5"})", ""},
      {"a raw write", 210, "3501,245,0", ""},
      {"the last register", 206, "65535,1", ""},
      {"the last register, written as many", 210, "65535,1", ""},
      {"the last two registers", 210, "65534,1,2", ""},
      {"past the last register", 210, "65535,1,2", "writes past register 65535"},
      {"the bare on id", 320, "140800280010", ""},
      {"an array 1,001 deep", 310, deep, "is not a JSON object"},
      {"an object holding an array 1,001 deep", 320, "{\"signal_id\":" + deep + "}",
       "neither a signal id"},
      {"4,097 bytes", 310,
       R"({"signal_id":"150800310010","SetValue":24.5})" + std::string(4097 - 44, ' '),
       "more than the 4096"},
      {"10 MB", 206, "3510,1" + std::string(10 * 1024 * 1024, ' '), "more than the 4096"},
      {"a NUL byte", 320, std::string("140800280010\0", 13), "NUL"},
      {"a byte that is not UTF-8", 310, "{\"signal_id\":\"\xff\",\"SetValue\":1}", "not UTF-8"},
      {"an encoded surrogate", 310, "{\"signal_id\":\"\xed\xa0\x80\",\"SetValue\":1}", "not UTF-8"},
      {"a register in hex", 206, "0xDB6,1", "not a list of register values"},
      {"a register with a blank", 206, "3510, 1", "not a list of register values"},
      {"a register with a sign", 206, "+3510,1", "not a list of register values"},
      {"a set-point in hex", 310, R"({"signal_id":"150800310010","SetValue":"0x18"})",
       "plain decimal"},
      {"a set-point with a blank", 310, R"({"signal_id":"150800310010","SetValue":"24.5 "})",
       "plain decimal"},
      {"a set-point with an exponent", 310, R"({"signal_id":"150800310010","SetValue":"2e1"})",
       "plain decimal"},
      {"a set-point that is not a number", 310, R"({"signal_id":"150800310010","SetValue":"nan"})",
       "plain decimal"},
      {"text after the object", 310, R"({"signal_id":"150800310010","SetValue":24.5} x)",
       "is not a JSON object"},
  };
  for (const Case& c : cases) {
    std::string why;
    vedahost::device::UnitCommand::Parse(c.code, c.input, why);
    if (*c.reason == '\0') {
      EXPECT_EQ(why, "") << c.what;
      continue;
    }
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // Fails if a refusal quotes its whole input, as the 10 MB case would show.
    EXPECT_LT(why.size(), 300u) << c.what;
  }
}

TEST(ControlQueueBounds, AFullQueueRefusesWithAReasonAndTakesAgainOnceOneHasEnded) {
  ControlQueue queue;
  std::vector<ControlOutcome> outcomes;
  const auto done = [&](const ControlOutcome& o) { outcomes.push_back(o); };
  // Fills the queue exactly. kCapacity is 16, as the refusal's text below says.
  for (std::size_t i = 0; i < ControlQueue::kCapacity; ++i) {
    ASSERT_EQ(queue.Add(Parsed(206, "3510,1"), done), "") << i;
  }
  EXPECT_EQ(queue.Add(Parsed(206, "3510,0"), done),
            "the unit's command queue is full (16 commands wait); try again once they have ended");
  // A command from the command line is held to the same bound.
  EXPECT_NE(queue.Add(Parsed(206, "3510,0")), "");
  // Empty counts only commands without a callback, so this shows that the refused one left nothing
  // behind.
  EXPECT_TRUE(queue.Empty());
  std::ostringstream out;
  queue.EndAll("not sent: the run ended", out, std::nullopt);
  // Exactly the 16 accepted commands report an end. The refused one was answered by Add's return
  // value and its callback never runs.
  EXPECT_EQ(outcomes.size(), ControlQueue::kCapacity);
  EXPECT_EQ(queue.Add(Parsed(206, "3510,0"), done), "");
}

TEST_F(DeviceTest, ACommandPastItsAgeIsDroppedWithAReasonNeverIssued) {
  // A 50 ms age limit keeps the test short. The 80 ms sleeps below pass it with certainty, as
  // sleep_for never returns early.
  ControlQueue queue(std::chrono::milliseconds(50));
  std::vector<ControlOutcome> outcomes;
  ASSERT_EQ(
      queue.Add(Parsed(206, "3510,1"), [&](const ControlOutcome& o) { outcomes.push_back(o); }),
      "");
  std::ostringstream out;
  queue.DropExpired(out, std::nullopt);
  EXPECT_TRUE(outcomes.empty());  // young enough still
  EXPECT_TRUE(queue.Due());
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  queue.DropExpired(out, std::nullopt);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, -1);
  EXPECT_EQ(outcomes[0].result, -1);
  EXPECT_NE(outcomes[0].reason.find("dropped rather than run late"), std::string::npos)
      << outcomes[0].reason;
  EXPECT_FALSE(queue.Due());
  EXPECT_FALSE(fixture.host->pending.has_value());  // nothing reached the unit

  // A command from the command line ends the same way, on its line.
  ASSERT_EQ(queue.Add(Parsed(310, R"({"signal_id":"150800310010","SetValue":24.5})")), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // DropExpired is not called this time: AfterRound applies the age limit itself, even after a
  // completed round.
  queue.AfterRound(device, {UnitPoller::Outcome::kCompleted, "", UnitPoller::Failure::kNone, {}},
                   out, 2u);
  // rfind from position 0 matches only at the start, so this checks that the output begins with
  // the command's own line.
  EXPECT_EQ(out.str().rfind(R"({"control":310,)", 0), 0u) << out.str();
  EXPECT_NE(out.str().find(R"("reason":"not sent: waited)"), std::string::npos) << out.str();
  EXPECT_TRUE(queue.Finished());
  EXPECT_FALSE(queue.AllAcknowledged());
}

}  // namespace
