// The runner's alarm service: events from reports, kept in a history file on
// disk across a restart.
#include "runner/store/alarm_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/store/history_store.h"

using namespace vedahost;

namespace {

// Runs the alarm service against a real history file and checks three views of the same reports:
// the events handed to listeners, the alarms the service counts as active, and what the store
// gives back. Each test gets its own folder, so no history carries over from one test to the next.
// A report makes an event only when it changes an alarm's state, and a first report counts as a
// change only if it is active. The last test has no store and checks the counts under concurrent
// reports instead.
class AlarmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vedahost-alarms-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern must be a writable array and is
    // copied to folder_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/history.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
  std::string path_;
};

TEST_F(AlarmServiceTest, AlarmServiceTurnsReportsIntoEventsAndSurvivesARestart) {
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  std::vector<std::string> seen;
  auto record = [&seen](const AlarmService::Event& e) {
    seen.push_back(std::string(e.active ? "raised " : "cleared ") + e.name);
  };
  {
    // The service ends with this block while the store lives on, which stands in for the restart
    // below.
    AlarmService alarms(&store, record);
    alarms.Report(1, "05024", "电源缺相告警", false, 10);  // first report, quiet: no event
    alarms.Report(1, "05024", "电源缺相告警", true, 11);
    alarms.Report(1, "05024", "电源缺相告警", true, 12);  // unchanged: no event
    alarms.Report(1, "05024", "机组水浸告警", true, 13);  // first report, active: raised
    alarms.Report(2, "05024", "电源缺相告警", false, 14);
    // Both alarms share the id 05024 and still count as two, so the name is part of what tells
    // alarms apart.
    EXPECT_EQ(alarms.ActiveCount(1), 2u);
    EXPECT_EQ(alarms.ActiveCount(2), 0u);
    EXPECT_EQ(alarms.ActiveCount(3), 0u);
    alarms.Report(1, "05024", "电源缺相告警", false, 15);
    EXPECT_EQ(alarms.ActiveCount(1), 1u);
  }
  store.Flush();
  EXPECT_EQ(seen, (std::vector<std::string>{"raised 电源缺相告警", "raised 机组水浸告警",
                                            "cleared 电源缺相告警"}));
  const auto active = store.ActiveAlarms();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].name, "机组水浸告警");
  // Six reports made three events: raised at 11 and 13, cleared at 15.
  EXPECT_EQ(store.RecentEvents(10).size(), 3u);

  // After a restart an alarm still active raises nothing; one gone clears.
  seen.clear();
  AlarmService restarted(&store, record);
  // Restoring has to come before the first report. Otherwise the active report at 20 would be a
  // first one and raise the alarm again.
  EXPECT_EQ(restarted.RestoreActive(), "");
  EXPECT_EQ(restarted.ActiveCount(1), 1u);
  restarted.Report(1, "05024", "机组水浸告警", true, 20);
  EXPECT_TRUE(seen.empty());
  restarted.Report(1, "05024", "机组水浸告警", false, 21);
  EXPECT_EQ(seen, std::vector<std::string>{"cleared 机组水浸告警"});
  EXPECT_EQ(restarted.ActiveCount(1), 0u);
}

TEST_F(AlarmServiceTest, AThresholdAlarmStaysOneAlarmWhileItsValueMoves) {
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  AlarmService alarms(&store);
  int events = 0;
  alarms.AddListener([&events](const AlarmService::Event&) { ++events; });
  const std::string signal = "回风平均温度";
  alarms.ReportThreshold(1, "0150001", signal, "29", "", false, 100);
  alarms.ReportThreshold(1, "0150001", signal, "30", "当前值30高于阈值:30", true, 101);
  alarms.ReportThreshold(1, "0150001", signal, "31", "当前值31高于阈值:30", true, 102);
  alarms.ReportThreshold(1, "0150001", signal, "32", "当前值32高于阈值:30", true, 103);
  EXPECT_EQ(alarms.ActiveCount(1), 1u);
  const auto now = alarms.Active(1u);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].name, signal);
  EXPECT_EQ(now[0].at, 101);      // raised then
  EXPECT_EQ(now[0].value, "32");  // and worth this now
  EXPECT_EQ(now[0].message, "当前值32高于阈值:30");
  alarms.ReportThreshold(1, "0150001", signal, "28", "", false, 104);
  EXPECT_EQ(alarms.ActiveCount(1), 0u);
  // Raised at 101 and cleared at 104; the new values at 102 and 103 make no event.
  EXPECT_EQ(events, 2);

  store.Flush();
  const auto stored = store.RecentEvents(10);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].active);
  // The stored event keeps the value it was raised with, 30, though the active alarm had moved on
  // to 32.
  EXPECT_EQ(stored[0].value, "30");
  EXPECT_EQ(stored[0].message, "当前值30高于阈值:30");
  EXPECT_FALSE(stored[1].active);
  EXPECT_EQ(stored[1].value, "28");
  EXPECT_EQ(stored[1].name, signal);
  EXPECT_TRUE(store.ActiveAlarms().empty());
}

TEST_F(AlarmServiceTest, TheRunnersCommunicationAlarmIsStoredAsItsOwn) {
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  AlarmService alarms(&store);
  std::vector<AlarmService::Event> seen;
  alarms.AddListener([&seen](const AlarmService::Event& e) { seen.push_back(e); });
  alarms.ReportCommunication(4, false, 10, "");  // a first quiet report is no event
  alarms.ReportCommunication(4, true, 11, "no completed round for 30 s: timed out");
  // Only the message differs from the report at 11, so there is no second event and the stored
  // text stays at 30 s.
  alarms.ReportCommunication(4, true, 12, "no completed round for 31 s: timed out");
  alarms.Report(4, "05024", "电源缺相告警", true, 12);
  EXPECT_EQ(alarms.ActiveCount(4), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].runner);
  EXPECT_EQ(seen[0].name, "communication lost");
  EXPECT_EQ(seen[0].alarm_id, "vedahost.comm");
  EXPECT_FALSE(seen[1].runner);
  const auto active = alarms.Active(std::nullopt);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_TRUE(active[0].runner);  // raised first
  alarms.ReportCommunication(4, false, 13, "");
  store.Flush();
  const auto stored = store.RecentEvents(10);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].runner);
  EXPECT_EQ(stored[0].message, "no completed round for 30 s: timed out");
  EXPECT_FALSE(stored[1].runner);
  EXPECT_TRUE(stored[2].runner);
  EXPECT_FALSE(stored[2].active);
}

TEST_F(AlarmServiceTest, UnitsReportingAtOnceKeepTheirOwnCounts) {
  // With a null store the service works from memory alone, so there is nothing to open or flush.
  AlarmService alarms(nullptr);
  std::vector<std::thread> threads;
  for (std::uint32_t id = 1; id <= 8; ++id) {
    // The id is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&alarms, id] {
      for (int round = 0; round < 200; ++round) {
        for (int bit = 0; bit < 20; ++bit) {
          // Alarm `bit` is active in odd rounds when bit < id.
          alarms.Report(id, "05024", "alarm " + std::to_string(bit),
                        bit < static_cast<int>(id) && round % 2 == 1, round);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::uint32_t id = 1; id <= 8; ++id) {
    // The last round, 199, is odd, so alarms 0 to id - 1 end active: unit 3 keeps alarms 0, 1 and
    // 2.
    EXPECT_EQ(alarms.ActiveCount(id), id);
    EXPECT_EQ(alarms.Active(id).size(), id);
  }
}

}  // namespace
