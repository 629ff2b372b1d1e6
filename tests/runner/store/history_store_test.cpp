// The runner's SQLite file, on real files.
#include "runner/store/history_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "runner/store/sqlite_record_history.h"

using namespace vedahost;

namespace {

constexpr std::int64_t kDay = 86400;

// What the file holds of records, whole ones and those in groups alike.
constexpr const char* kStoredCount =
    "SELECT (SELECT count(*) FROM records) + (SELECT coalesce(sum(count), 0) FROM record_groups);";
constexpr const char* kStoredNewest =
    "SELECT max(coalesce((SELECT max(stored_at) FROM records), 0), "
    "coalesce((SELECT max(last_at) FROM record_groups), 0));";
constexpr const char* kStoredOldest =
    "SELECT min(coalesce((SELECT min(stored_at) FROM records), 9223372036854775807), "
    "coalesce((SELECT min(first_at) FROM record_groups), 9223372036854775807));";

// The lines a store says, kept for the test to look at.
class Lines {
 public:
  HistoryStore::Reporter Reporter() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> With(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Plain SQL on the file through a connection of the test's own.
std::int64_t QueryInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    value = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

void ExecSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(why);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites [from, to) of the file's length, as fractions, with 0xff.
void Damage(const std::string& path, double from, double to) {
  const auto size = static_cast<double>(std::filesystem::file_size(path));
  const auto start = static_cast<std::streamoff>(size * from);
  const std::string junk(static_cast<std::size_t>(size * (to - from)), '\xff');
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(start);
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vedahost-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/history.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static std::vector<unsigned char> Record(unsigned char fill, std::size_t size = 700) {
    return std::vector<unsigned char>(size, fill);
  }
  static void Save(HistoryStore& store, std::uint32_t id, std::int64_t at, unsigned char fill,
                   std::size_t size = 700) {
    const auto record = Record(fill, size);
    store.SaveRecord(id, at, record.data(), record.size());
  }
  static HistoryStore::AlarmEvent Event(std::uint32_t id, const std::string& name, bool active,
                                        std::int64_t at) {
    HistoryStore::AlarmEvent e;
    e.data_id = id;
    e.alarm_id = "05024";
    e.name = name;
    e.active = active;
    e.at = at;
    return e;
  }

  std::string folder_;
  std::string path_;
  Lines lines_;
};

TEST_F(HistoryStoreTest, HandsBackTheNewestRecordOfTheCacheWindowNeverOneFromTheFuture) {
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    Save(store, 1, 1000, 1);
    Save(store, 2, 1001, 2);
    Save(store, 1, 1002, 3);
    Save(store, 1, 5000, 4);  // stamped before the clock was set back to 2000
  }
  // Another connection, as after a restart.
  HistoryStore store(lines_.Reporter());
  ASSERT_EQ(store.Open(path_), "");
  auto newest = store.NewestRecord(1, 900, 2000);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->stored_at, 1002);
  EXPECT_EQ(newest->record, Record(3));
  const auto said = lines_.With("later than now");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("data id 1: 1 record is stamped later than now (up to 3000 s ahead"),
            std::string::npos)
      << said[0];

  EXPECT_FALSE(store.NewestRecord(1, 1003, 2000));  // too old for the cache
  EXPECT_FALSE(store.NewestRecord(7, 0, 2000));     // no such unit
  EXPECT_EQ(store.NewestRecord(1, 0, 9999)->stored_at, 5000);

  const auto last_two = store.LastRecords(std::nullopt, 2);
  ASSERT_EQ(last_two.size(), 2u);
  EXPECT_EQ(last_two[0].stored_at, 1002);  // oldest first
  EXPECT_EQ(last_two[1].stored_at, 5000);
  EXPECT_EQ(store.LastRecords(1u, 10).size(), 3u);
}

// In WAL mode a record reaches the file itself only when the log is copied
// back; at 8 MiB of log alone a small site's power cut could lose hours of
// records, so the writer copies it back at least every pause.
TEST_F(HistoryStoreTest, TheLogIsCopiedBackIntoTheFileAtLeastEveryPause) {
  HistoryStore store;
  store.SetCheckpointPause(std::chrono::milliseconds(100));
  ASSERT_EQ(store.Open(path_), "");
  const auto opened = std::filesystem::file_size(path_);
  const std::int64_t now = std::time(nullptr);
  for (int i = 0; i < 20; ++i) {
    const std::vector<unsigned char> record = Record(static_cast<unsigned char>(i));
    store.SaveRecord(1, now + i, record.data(), record.size());
  }
  bool grown = false;
  for (int wait = 0; wait < 100 && !grown; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    grown = std::filesystem::file_size(path_) > opened;
  }
  EXPECT_TRUE(grown) << "the file stayed at " << opened << " bytes while the store was open";
}

TEST_F(HistoryStoreTest, ACleanStopWritesEverythingQueued) {
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 250; ++i) Save(store, 1, 1000 + i, static_cast<unsigned char>(i));
    store.SaveAlarmEvent(Event(1, "电源缺相告警", true, 1100));
  }
  EXPECT_EQ(QueryInt(path_, kStoredCount), 250);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM alarm_events;"), 1);
  EXPECT_EQ(QueryInt(path_, kStoredNewest), 1249);
}

// The page's history query over the file the store writes, while the store
// still has it open.
TEST_F(HistoryStoreTest, RecordsBetweenAreEvenlyThinnedOldestFirst) {
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  for (int t = 0; t < 100; ++t) {
    Save(store, 1, t, static_cast<unsigned char>(t));
    Save(store, 2, t, 0);
  }
  store.Flush();
  struct Case {
    std::int64_t from, to;
    int max;
    std::vector<std::int64_t> times;
  };
  const Case cases[] = {
      {10, 59, 5, {10, 20, 30, 40, 50}},   // 50 records, every tenth
      {10, 14, 10, {10, 11, 12, 13, 14}},  // fewer than asked: all
      {95, 200, 3, {95, 97, 99}},          // 5 records, thinned to 3
      {0, 99, 1, {0}},
      {200, 300, 5, {}},
      {10, 59, 0, {}},
  };
  SqliteRecordHistory history(path_);
  for (const Case& c : cases) {
    std::vector<HistoryRecord> records;
    EXPECT_EQ(history.RecordsBetween(1, c.from, c.to, c.max, records), "");
    std::vector<std::int64_t> times;
    for (const auto& r : records) {
      EXPECT_EQ(r.record, Record(static_cast<unsigned char>(r.stored_at)));
      times.push_back(r.stored_at);
    }
    EXPECT_EQ(times, c.times) << c.from << ".." << c.to << " max " << c.max;
  }
}

TEST_F(HistoryStoreTest, AFullDiskLosesNoAlarmEventAndSaysSoOnceEachWay) {
  HistoryStore store(lines_.Reporter());
  ASSERT_EQ(store.Open(path_), "");
  Save(store, 1, 100, 1);
  store.Flush();
  // The file may not grow: records and the event need pages of their own
  // (they are larger than a page), so every attempt fails as a whole.
  store.SetMaxPageCount(1);
  const std::size_t big = 5000;
  for (int i = 0; i < 20; ++i) Save(store, 1, 200 + i, 2, big);
  HistoryStore::AlarmEvent raised = Event(1, "电源过欠压故障", true, 205);
  raised.message = std::string(big, 'x');
  store.SaveAlarmEvent(raised);
  store.Flush();
  for (int i = 0; i < 20; ++i) Save(store, 1, 300 + i, 3, big);
  store.Flush();
  const auto trouble = lines_.With("disk is full");
  ASSERT_EQ(trouble.size(), 1u) << lines_.Count();
  EXPECT_NE(trouble[0].find(path_), std::string::npos);
  EXPECT_TRUE(store.RecentEvents(10).empty());

  store.SetMaxPageCount(0);  // space again
  Save(store, 1, 400, 4);
  store.Flush();
  const auto again = lines_.With("storing works again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("40 records and 0 alarm events could not be stored"), std::string::npos)
      << again[0];
  EXPECT_EQ(lines_.Count(), 2u);
  const auto events = store.RecentEvents(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "电源过欠压故障");
  EXPECT_EQ(events[0].at, 205);
  EXPECT_EQ(store.LastRecords(1u, 10).size(), 2u);  // before and after
}

// Events that a failed write gave back are stored before those raised while
// it was being written and after it: the file holds every event in the order
// raised, so an alarm raised and then cleared across a storage failure ends
// cleared. The newer events come in through the trouble line itself, which
// the writer says between the failed write and giving its events back.
TEST_F(HistoryStoreTest, EventsOfAFailedWriteKeepTheirPlaceBeforeNewerOnes) {
  std::mutex hook_mutex;
  std::function<void()> during_failure;
  HistoryStore store([&](const std::string& line) {
    lines_.Reporter()(line);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mutex);
      if (line.find("alarm events kept") != std::string::npos) hook.swap(during_failure);
    }
    if (hook) hook();
  });
  ASSERT_EQ(store.Open(path_), "");
  Save(store, 1, 100, 1);
  store.Flush();
  // Each event's message is larger than a page, so none fits a file that
  // may not grow.
  const std::string big(5000, 'x');
  auto event = [&](const std::string& name, bool active, std::int64_t at) {
    HistoryStore::AlarmEvent e = Event(1, name, active, at);
    e.message = big;
    return e;
  };
  const std::vector<std::pair<std::string, std::int64_t>> raised = {
      {"电源过欠压故障", 200}, {"机组水浸告警", 201},  // in the write that fails
      {"电源过欠压故障", 202}, {"机组水浸告警", 203},  // while it fails
      {"电源逆相告警", 204},                           // after it failed
  };
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    during_failure = [&] {
      store.SaveAlarmEvent(event(raised[2].first, false, raised[2].second));
      store.SaveAlarmEvent(event(raised[3].first, false, raised[3].second));
    };
  }
  store.SetMaxPageCount(1);
  store.SaveAlarmEvent(event(raised[0].first, true, raised[0].second));
  store.SaveAlarmEvent(event(raised[1].first, true, raised[1].second));
  store.Flush();
  ASSERT_EQ(lines_.With("alarm events kept").size(), 1u) << "the write did not fail";
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    EXPECT_FALSE(during_failure) << "no events came in while the write failed";
  }
  store.SaveAlarmEvent(event(raised[4].first, true, raised[4].second));
  EXPECT_TRUE(store.RecentEvents(10).empty());

  store.SetMaxPageCount(0);  // space again
  store.Flush();
  ASSERT_EQ(lines_.With("storing works again").size(), 1u);
  const auto events = store.RecentEvents(10);
  std::vector<std::pair<std::string, std::int64_t>> stored;
  for (const auto& e : events) stored.emplace_back(e.name, e.at);
  EXPECT_EQ(stored, raised);
  const auto active = store.ActiveAlarms();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].name, "电源逆相告警");
}

TEST_F(HistoryStoreTest, PruningRemovesOldRowsAndKeepsNewOnesAndActiveAlarms) {
  const std::int64_t now = std::time(nullptr);
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 1200; ++i) Save(store, 1 + i % 3, now - 31 * kDay + i, 1);
    for (int i = 0; i < 10; ++i) Save(store, 1, now - kDay + i, 2);
    store.SaveAlarmEvent(Event(1, "still active", true, now - 40 * kDay));
    store.SaveAlarmEvent(Event(1, "long gone", true, now - 40 * kDay));
    store.SaveAlarmEvent(Event(1, "long gone", false, now - 39 * kDay));
    store.SaveAlarmEvent(Event(1, "recent", true, now - kDay));
  }
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  int batches = 0;
  while (store.PruneOnce(now) > 0) ++batches;
  EXPECT_GE(batches, 1200 / HistoryStore::kPruneBatch);  // in small batches
  EXPECT_EQ(QueryInt(path_, kStoredCount), 10);
  EXPECT_EQ(QueryInt(path_, kStoredOldest), now - kDay);
  const auto events = store.RecentEvents(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "still active");
  EXPECT_EQ(events[1].name, "recent");
  EXPECT_EQ(store.ActiveAlarms().size(), 2u);

  store.SetRetentionDays(0);  // keep everything
  Save(store, 1, 10, 3);
  store.Flush();
  EXPECT_EQ(store.PruneOnce(now), 0);
  EXPECT_EQ(QueryInt(path_, kStoredCount), 11);
}

TEST_F(HistoryStoreTest, ADamagedFileIsSaidAndNotWrittenInto) {
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 2000; ++i) Save(store, 1, 1000 + i, static_cast<unsigned char>(i));
  }
  Damage(path_, 0.45, 0.55);
  const std::string before = ReadAll(path_);

  HistoryStore writer;
  const std::string why = writer.Open(path_);
  EXPECT_NE(why.find("history file " + path_ + " is damaged"), std::string::npos) << why;
  EXPECT_NE(why.find("move it aside"), std::string::npos) << why;
  EXPECT_NE(why.find("--no-history"), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos);
  EXPECT_EQ(ReadAll(path_), before);

  HistoryStore reader;
  EXPECT_NE(reader.Open(path_, true).find("is damaged"), std::string::npos);
}

TEST_F(HistoryStoreTest, DamageFoundWhileRunningStopsStoringWithOneLine) {
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    // Old enough to be pruned: pruning walks into the damage. Records that
    // do not compress, so that the file is larger than the connection's cache.
    std::mt19937 random(7);
    std::vector<unsigned char> record(700);
    for (int i = 0; i < 10000; ++i) {
      for (unsigned char& b : record) b = static_cast<unsigned char>(random());
      store.SaveRecord(1, 1000 + i, record.data(), record.size());
    }
  }
  HistoryStore store(lines_.Reporter());
  ASSERT_EQ(store.Open(path_), "");
  Damage(path_, 0.3, 0.6);
  const std::int64_t now = std::time(nullptr);
  int result = 0;
  for (int i = 0; i < 40 && (result = store.PruneOnce(now)) > 0; ++i) {
  }
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(store.Storing());
  Save(store, 1, now, 1);  // given up at once, without a word more
  store.Flush();
  const auto said = lines_.With("is damaged");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("storing stopped, polling goes on"), std::string::npos) << said[0];
  EXPECT_EQ(lines_.Count(), 1u);

  std::string error;
  store.LastRecords(std::nullopt, 100000, &error);
  EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
}

TEST_F(HistoryStoreTest, SchemaVersionsAreMigratedOrRefused) {
  // A file from before the version was kept, with an event.
  ExecSql(path_,
          "CREATE TABLE records (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, stored_at "
          "INTEGER NOT NULL, record BLOB NOT NULL);"
          "CREATE TABLE alarm_events (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, alarm_id "
          "TEXT NOT NULL, name TEXT NOT NULL, active INTEGER NOT NULL, at INTEGER NOT NULL);"
          "INSERT INTO alarm_events (data_id, alarm_id, name, active, at) VALUES (1, '05024', "
          "'电源缺相告警', 1, 50);"
          // Another part of the runner keeps its own table in the file.
          "CREATE TABLE outbox (id INTEGER PRIMARY KEY, payload TEXT);"
          "INSERT INTO outbox (payload) VALUES ('kept');");
  {
    HistoryStore reader;  // looking back does not migrate
    ASSERT_EQ(reader.Open(path_, true), "");
    const auto active = reader.ActiveAlarms();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].value, "");
  }
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), 0);
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    HistoryStore::AlarmEvent e = Event(1, "回风平均温度", true, 60);
    e.value = "30";
    store.SaveAlarmEvent(e);
  }
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), HistoryStore::kSchemaVersion);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM outbox;"), 1);
  {
    HistoryStore reader;
    ASSERT_EQ(reader.Open(path_, true), "");
    const auto events = reader.RecentEvents(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "电源缺相告警");
    EXPECT_EQ(events[1].value, "30");
  }

  const std::string newer_version = std::to_string(HistoryStore::kSchemaVersion + 1);
  ExecSql(path_, "PRAGMA user_version = " + newer_version + ";");
  for (bool read_only : {false, true}) {
    HistoryStore newer;
    const std::string why = newer.Open(path_, read_only);
    EXPECT_NE(why.find("newer vedahost (schema version " + newer_version), std::string::npos)
        << why;
  }
}

TEST_F(HistoryStoreTest, FilesThatCannotServeGiveAClearReason) {
  HistoryStore missing;
  EXPECT_NE(missing.Open(folder_ + "/none.sqlite", true).find("none.sqlite"), std::string::npos);

  const std::string text = folder_ + "/notes.txt";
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
