// The runner's SQLite file and alarm service, on real files.
#include "runner/history_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "runner/alarm_service.h"

namespace {

// Runs the store and the alarm service against real SQLite files in a temporary folder that is
// made for the test and deleted after it. The first test writes through one store object and reads
// through a second on the same path, so what it reads must have come from the file. The alarm test
// collects the announced events in a list and compares them with what the store kept. An empty
// string from Open or SaveRecord means success, and other text is the reason for a failure.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vedahost-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/history.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::vector<unsigned char> Record(unsigned char fill) {
    return std::vector<unsigned char>(700, fill);
  }

  std::string folder_;
  std::string path_;
};

TEST_F(HistoryStoreTest, StoresRecordsAndFindsTheNewestYoungEnough) {
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    ASSERT_EQ(store.SaveRecord(1, 1000, Record(1).data(), 700), "");
    ASSERT_EQ(store.SaveRecord(2, 1001, Record(2).data(), 700), "");
    ASSERT_EQ(store.SaveRecord(1, 1002, Record(3).data(), 700), "");
  }
  // Another connection, as after a restart.
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  // Unit 1 has records from 1000 and 1002. Both pass the lower bound of 900, and the later one
  // wins.
  auto newest = store.NewestRecord(1, 900);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->stored_at, 1002);
  EXPECT_EQ(newest->record, Record(3));
  EXPECT_FALSE(store.NewestRecord(1, 1003));  // too old for the cache
  EXPECT_FALSE(store.NewestRecord(7, 0));     // no such unit

  // Without a unit the query spans them all: of the times 1000, 1001 and 1002 it keeps 1001 (unit
  // 2) and 1002 (unit 1).
  const auto last_two = store.LastRecords(std::nullopt, 2);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0].data_id, 2u);  // oldest first
  EXPECT_EQ(last_two[1].data_id, 1u);
  EXPECT_EQ(store.LastRecords(1u, 10).size(), 2u);
}

TEST_F(HistoryStoreTest, AlarmServiceTurnsReportsIntoEventsAndSurvivesARestart) {
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  std::vector<std::string> seen;
  auto record = [&seen](const AlarmService::Event& e) {
    seen.push_back(std::string(e.active ? "raised " : "cleared ") + e.name);
  };
  {
    AlarmService alarms(&store, record);
    alarms.Report(1, "05024", "电源缺相告警", false, 10);  // first report, quiet: no event
    alarms.Report(1, "05024", "电源缺相告警", true, 11);
    alarms.Report(1, "05024", "电源缺相告警", true, 12);  // unchanged: no event
    alarms.Report(1, "05024", "机组水浸告警", true, 13);  // first report, active: raised
    alarms.Report(2, "05024", "电源缺相告警", false, 14);
    EXPECT_EQ(alarms.ActiveCount(1), 2u);
    EXPECT_EQ(alarms.ActiveCount(2), 0u);
    alarms.Report(1, "05024", "电源缺相告警", false, 15);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"raised 电源缺相告警", "raised 机组水浸告警",
                                            "cleared 电源缺相告警"}));
  const auto active = store.ActiveAlarms();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].name, "机组水浸告警");
  EXPECT_EQ(store.RecentEvents(10).size(), 3u);

  // After a restart an alarm still active raises nothing; one gone clears.
  seen.clear();
  AlarmService restarted(&store, record);
  // This has to come before the first report. Without it the report below would count as a first
  // one that is active, and would raise the alarm a second time.
  restarted.RestoreActive();
  restarted.Report(1, "05024", "机组水浸告警", true, 20);
  EXPECT_TRUE(seen.empty());
  restarted.Report(1, "05024", "机组水浸告警", false, 21);
  EXPECT_EQ(seen, std::vector<std::string>{"cleared 机组水浸告警"});
}

TEST_F(HistoryStoreTest, FilesThatCannotServeGiveAClearReason) {
  HistoryStore missing;
  EXPECT_NE(missing.Open(folder_ + "/none.sqlite", true).find("none.sqlite"), std::string::npos);

  const std::string text = folder_ + "/notes.txt";
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before Open looks at it.
  std::ofstream(text) << "these are not the records you are looking for, just some text\n";
  HistoryStore not_db;
  const std::string why = not_db.Open(text);
  EXPECT_NE(why.find("not a database"), std::string::npos) << why;

  HistoryStore empty_db;
  ASSERT_EQ(empty_db.Open(path_), "");
  HistoryStore reader;
  EXPECT_EQ(reader.Open(path_, true), "");

  if (geteuid() != 0) {  // root writes to read-only files
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
    HistoryStore read_only;
    EXPECT_NE(read_only.Open(path_), "");
  }
}

}  // namespace
