// The units room over a fake Modbus TCP unit in the test's own process: a
// unit's session driving the plug-in's device through rounds, retries,
// commands and stops, and a port thread serving it.
#include "runner/units/unit_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/poll_plan.h"
#include "driver/vedadud_data.h"
#include "driver/vedadud_provider.h"
#include "runner/base/stopper.h"
#include "runner/link/mbap_framing.h"
#include "runner/link/modbus_link.h"
#include "runner/store/history_store.h"
#include "runner/store/round_board.h"
#include "runner/units/port_worker.h"
#include "tests/support/fake_byte_stream.h"
#include "tests/support/fake_host.h"
#include "tests/support/parsed_command.h"
#include "tests/support/scratch_dir.h"

using namespace vedahost;

namespace {

constexpr std::uint32_t kDataId = 7;
constexpr int kUnitId = 5;

// Reply timeouts. Every answered request is answered at once, so a timeout
// runs out only for a request the fake unit leaves unanswered.
constexpr int kPromptTimeoutMs = 1000;  // nothing goes unanswered
constexpr int kLostReplyTimeoutMs = 30;
// Longer than any test waits for the stop: a wait that the stop did not end
// ends as a failed round instead.
constexpr int kStopTimeoutMs = 5000;
// The longest a test waits for another thread.
constexpr std::chrono::milliseconds kPatience{5000};

ScriptedUnit PatternUnit() {
  ScriptedUnit unit;
  unit.register_value = PatternRegister;
  unit.bit_value = PatternBit;
  return unit;
}

ModbusLink LinkTo(FakeByteStream*& fake, const Stopper& stop, int unit, int timeout_ms,
                  int retries) {
  auto stream = std::make_unique<FakeByteStream>(PatternUnit());
  fake = stream.get();
  ModbusLink link(std::move(stream), std::make_unique<MbapFraming>(), unit);
  link.SetTimeout(timeout_ms);
  link.SetRetries(retries);
  link.StopOn(stop);
  return link;
}

UnitConfig Config() {
  UnitConfig config;
  config.data_id = kDataId;
  config.unit = kUnitId;
  config.interval = 0.02;
  return config;
}

UnitView Registered() {
  UnitView view;
  view.data_id = kDataId;
  view.unit = kUnitId;
  return view;
}

// One unit of a run with the plug-in's device, its board, and its link to a
// fake unit; the link speaks to `link_unit` until a port thread sets the
// session's.
struct UnitOnFakeLink {
  explicit UnitOnFakeLink(int timeout_ms, int retries = 0, HistoryStore* history = nullptr,
                          int link_unit = kUnitId)
      : session(Config(), RunSettings{}, UnitHost::Sinks{}, history, &board),
        link(LinkTo(fake, stop, link_unit, timeout_ms, retries)) {
    board.Register(Registered());
  }

  std::string Start() { return session.Start(provider); }
  RoundBoard::View View() const { return board.Get(kDataId); }

  Stopper stop;
  RoundBoard board;
  vedadudProvider provider;
  UnitSession session;
  FakeByteStream* fake = nullptr;  // owned by the link
  ModbusLink link;
};

std::string Describe(int unit, const ModbusRequest& request) {
  std::string text = "unit " + std::to_string(unit) + " function " +
                     std::to_string(request.function) + " at " + std::to_string(request.address) +
                     " count " + std::to_string(request.count);
  for (std::uint16_t value : request.values) text += " " + std::to_string(value);
  return text;
}

std::vector<std::string> Described(const std::vector<FakeByteStream::Seen>& seen) {
  std::vector<std::string> out;
  for (const FakeByteStream::Seen& s : seen) out.push_back(Describe(s.unit, s.request));
  return out;
}

// The eleven reads of a round, as the device's poll plan lists them.
std::vector<std::string> RoundReads(int unit = kUnitId) {
  std::vector<std::string> out;
  for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
    const std::uint8_t function = step.table == vedadud_poll::Table::kRegisters
                                      ? modbus_pdu::kReadRegisters
                                      : modbus_pdu::kReadBits;
    out.push_back(Describe(unit, ModbusRequest{function, step.first, step.count, {}}));
  }
  return out;
}

// Polls `condition` until it holds or kPatience has passed.
bool Eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Stops a port thread when it goes out of scope, also when an assertion
// ends the test early: the thread would otherwise run on.
class StopAtEnd {
 public:
  StopAtEnd(Stopper& stop, PortWorker& worker) : stop_(stop), worker_(worker) {}
  ~StopAtEnd() {
    stop_.Request();
    worker_.Join();
  }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;

 private:
  Stopper& stop_;
  PortWorker& worker_;
};

// The outcomes of commands given with a callback, which the port thread calls.
class Outcomes {
 public:
  ControlQueue::Done Callback() {
    return [this](const ControlOutcome& outcome) {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_.push_back(outcome);
      changed_.notify_all();
    };
  }
  // The first outcome, once there is one within kPatience.
  std::optional<ControlOutcome> First() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return !ended_.empty(); })) return {};
    return ended_.front();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ControlOutcome> ended_;
};

TEST(UnitSessionRound, ReadsThePollPlanAndPublishesAndStoresTheRecordItMade) {
  ScratchDir scratch;
  HistoryStore history;
  ASSERT_EQ(history.Open("history.db"), "");
  UnitOnFakeLink unit(kPromptTimeoutMs, 0, &history);
  ASSERT_EQ(unit.Start(), "");

  unit.session.RunRound(unit.link);

  const RoundBoard::View view = unit.View();
  EXPECT_EQ(view->rounds_completed, 1u);
  EXPECT_TRUE(view->rounds_failed.empty());
  EXPECT_FALSE(view->failing);
  EXPECT_EQ(view->last_error, "");
  EXPECT_NE(view->completed_at, 0);
  EXPECT_EQ(Described(unit.fake->Requests()), RoundReads());

  // The record holds each reply where the poll plan puts it: registers in
  // host order, bits a byte each.
  history.Flush();
  const auto stored = history.NewestRecord(kDataId, 0, std::time(nullptr) + 3600);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->record.size(), sizeof(vedadud_Data_t));
  const unsigned char* record = stored->record.data();
  for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
    for (int i = 0; i < step.count; ++i) {
      const int address = step.first + i;
      if (step.table == vedadud_poll::Table::kRegisters) {
        std::uint16_t value = 0;
        std::memcpy(&value, record + step.offset + 2 * i, sizeof value);
        EXPECT_EQ(value, PatternRegister(address)) << "register " << address;
      } else {
        EXPECT_EQ(record[step.offset + i], PatternBit(address) ? 1 : 0) << "bit " << address;
      }
    }
  }
}

TEST(UnitSessionRound, ALostReplyIsAskedAgainWithinTheRetriesAndOtherwiseFailsTheRound) {
  const struct {
    const char* what;
    int retries;
    int dropped;
    bool completes;
    int first_read_sent;  // times the round's first read went out
  } kCases[] = {
      {"one lost reply, one retry", 1, 1, true, 2},
      {"one lost reply, no retry", 0, 1, false, 1},
      {"two lost replies, one retry", 1, 2, false, 2},
      {"three lost replies, three retries", 3, 3, true, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UnitOnFakeLink unit(kLostReplyTimeoutMs, c.retries);
    ASSERT_EQ(unit.Start(), "");
    unit.fake->DropNext(c.dropped);

    unit.session.RunRound(unit.link);

    std::vector<std::string> expected(c.first_read_sent - 1, RoundReads().front());
    if (c.completes) {
      const std::vector<std::string> round = RoundReads();
      expected.insert(expected.end(), round.begin(), round.end());
    } else {
      expected.push_back(RoundReads().front());
    }
    EXPECT_EQ(Described(unit.fake->Requests()), expected);
    // A reply that never came leaves the connection's framing in no doubt.
    EXPECT_EQ(unit.fake->Opens(), 1);
    RoundBoard::View view = unit.View();
    if (c.completes) {
      EXPECT_EQ(view->rounds_completed, 1u);
      EXPECT_TRUE(view->rounds_failed.empty());
      EXPECT_FALSE(view->failing);
      continue;
    }
    EXPECT_EQ(view->rounds_completed, 0u);
    EXPECT_EQ(view->rounds_failed, (std::map<std::string, std::uint64_t>{{"no reply", 1}}));
    EXPECT_TRUE(view->failing);
    EXPECT_NE(view->last_error.find("no reply within 30 ms"), std::string::npos)
        << view->last_error;

    // Polling goes on: the next round, answered, completes from its start.
    unit.session.RunRound(unit.link);
    view = unit.View();
    EXPECT_EQ(view->rounds_completed, 1u);
    EXPECT_FALSE(view->failing);
    EXPECT_EQ(view->rounds_failed, (std::map<std::string, std::uint64_t>{{"no reply", 1}}));
  }
}

TEST(UnitSessionCommand, ACommandWaitsForACompletedRoundThenWritesAndEndsWithTheUnitsAnswer) {
  const struct {
    const char* what;
    int code;
    const char* input;
    std::uint8_t exception;  // the unit's answer to the write; 0: its echo
    ModbusRequest write;     // as the unit sees it
    int status;
    const char* reason;  // part of it; empty: none
  } kCases[] = {
      {"one register", 206, "3510,1", 0, {modbus_pdu::kWriteRegister, 3510, 1, {1}}, 1, ""},
      {"several registers",
       210,
       "3501,245,0",
       0,
       {modbus_pdu::kWriteRegisters, 3501, 2, {245, 0}},
       1,
       ""},
      {"a write the unit refuses",
       206,
       "3510,1",
       2,
       {modbus_pdu::kWriteRegister, 3510, 1, {1}},
       3,
       "unit exception 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UnitOnFakeLink unit(kPromptTimeoutMs);
    ASSERT_EQ(unit.Start(), "");
    unit.fake->RefuseWritesWith(c.exception);
    Outcomes outcomes;
    ASSERT_EQ(unit.session.SubmitControl(Parsed(c.code, c.input), outcomes.Callback()), "");
    EXPECT_FALSE(unit.session.CommandDue());  // no round has completed yet

    unit.session.RunRound(unit.link);
    EXPECT_EQ(Described(unit.fake->Requests()), RoundReads());  // a round carries no command
    ASSERT_TRUE(unit.session.CommandDue());
    EXPECT_EQ(outcomes.Count(), 0u);

    unit.session.RunCommand(unit.link);
    std::vector<std::string> expected = RoundReads();
    expected.push_back(Describe(kUnitId, c.write));
    EXPECT_EQ(Described(unit.fake->Requests()), expected);
    ASSERT_EQ(outcomes.Count(), 1u);
    const ControlOutcome outcome = *outcomes.First();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, c.status);
    if (*c.reason == '\0') {
      EXPECT_EQ(outcome.reason, "");
    } else {
      EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
    }
    EXPECT_FALSE(unit.session.CommandDue());

    // The command's exchange leaves the rounds as they were.
    unit.session.RunRound(unit.link);
    EXPECT_EQ(unit.View()->rounds_completed, 2u);
    EXPECT_TRUE(unit.View()->rounds_failed.empty());
  }
}

TEST(UnitSessionStop, AStopWhileARequestWaitsEndsTheRoundWithoutAFailure) {
  UnitOnFakeLink unit(kStopTimeoutMs);
  ASSERT_EQ(unit.Start(), "");
  Outcomes outcomes;
  ASSERT_EQ(unit.session.SubmitControl(Parsed(206, "3510,1"), outcomes.Callback()), "");
  constexpr int kAnswered = 4;
  unit.fake->FallSilentAfter(kAnswered);
  std::thread stopper([&] {
    // The stop comes once the unit has left a request unanswered.
    unit.fake->WaitForRequests(kAnswered + 1, kPatience);
    unit.stop.Request();
  });

  unit.session.RunRound(unit.link);
  stopper.join();

  EXPECT_EQ(unit.fake->Requests().size(), static_cast<std::size_t>(kAnswered + 1));
  const RoundBoard::View view = unit.View();
  EXPECT_EQ(view->rounds_completed, 0u);
  EXPECT_TRUE(view->rounds_failed.empty());
  EXPECT_FALSE(view->failing);
  EXPECT_EQ(view->last_error, "");

  // The command that waited ends unsent.
  EXPECT_EQ(outcomes.Count(), 0u);
  unit.session.EndCommandsAtStop();
  ASSERT_EQ(outcomes.Count(), 1u);
  EXPECT_EQ(outcomes.First()->status, -1);
  EXPECT_EQ(outcomes.First()->reason, "not sent: stopped");
}

TEST(PortWorkerThread, ServesRoundsAndRunsACommandFromAnotherThreadBetweenTwoOfThem) {
  // The link starts out speaking to another unit id: the port sets the session's.
  UnitOnFakeLink unit(kPromptTimeoutMs, 0, nullptr, kUnitId + 1);
  ASSERT_EQ(unit.Start(), "");
  FakeByteStream& fake = *unit.fake;
  Outcomes outcomes;  // outlives the port thread, which reports to it
  PortWorker worker(std::move(unit.link), {&unit.session});
  worker.LookForCommands(true);
  const StopAtEnd stop_at_end(unit.stop, worker);
  ASSERT_EQ(worker.Start(unit.stop), "");

  ASSERT_TRUE(Eventually([&] { return unit.View()->rounds_completed >= 1; }));
  ASSERT_EQ(unit.session.SubmitControl(Parsed(206, "3510,1"), outcomes.Callback()), "");
  const std::optional<ControlOutcome> outcome = outcomes.First();
  const std::uint64_t completed_at_command = unit.View()->rounds_completed;
  const bool later_round =
      Eventually([&] { return unit.View()->rounds_completed > completed_at_command; });
  unit.stop.Request();
  worker.Join();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 1);
  EXPECT_TRUE(later_round);
  // The write went out once, after a whole round and before the next one's
  // reads, which follow in full.
  const std::vector<std::string> seen = Described(fake.Requests());
  const std::string write = Describe(kUnitId, {modbus_pdu::kWriteRegister, 3510, 1, {1}});
  std::size_t writes = 0;
  std::size_t at = seen.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == write) {
      ++writes;
      at = i;
    }
  }
  ASSERT_EQ(writes, 1u);
  const std::vector<std::string> round = RoundReads();
  EXPECT_EQ(at % round.size(), 0u) << "the write at request " << at;
  ASSERT_GE(seen.size(), at + 1 + round.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i == at) continue;
    const std::size_t place = (i < at ? i : i - 1) % round.size();
    EXPECT_EQ(seen[i], round[place]) << "request " << i;
  }
  // The port's connection ends with its work.
  EXPECT_FALSE(fake.IsOpen());
}

TEST(PortWorkerThread, AStopEndsTheRequestThePortWaitsOnAndItsThread) {
  UnitOnFakeLink unit(kStopTimeoutMs);
  ASSERT_EQ(unit.Start(), "");
  FakeByteStream& fake = *unit.fake;
  const std::size_t round = RoundReads().size();
  constexpr std::size_t kAnsweredOfSecondRound = 3;
  fake.FallSilentAfter(static_cast<int>(round + kAnsweredOfSecondRound));
  PortWorker worker(std::move(unit.link), {&unit.session});
  const StopAtEnd stop_at_end(unit.stop, worker);
  ASSERT_EQ(worker.Start(unit.stop), "");

  const bool waiting = fake.WaitForRequests(round + kAnsweredOfSecondRound + 1, kPatience);
  unit.stop.Request();
  worker.Join();

  ASSERT_TRUE(waiting);
  EXPECT_EQ(fake.Requests().size(), round + kAnsweredOfSecondRound + 1);
  const RoundBoard::View view = unit.View();
  EXPECT_EQ(view->rounds_completed, 1u);
  EXPECT_TRUE(view->rounds_failed.empty());
  EXPECT_FALSE(view->failing);
  EXPECT_FALSE(fake.IsOpen());
}

}  // namespace
