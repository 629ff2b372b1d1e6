// The compact history on real files: records kept in groups (a key record and
// differences) come back byte for byte through every reader, across group
// boundaries, restarts, a kill, retention and the conversion of a file of the
// previous format; a damaged group is said and costs its own rounds only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "runner/store/history_store.h"
#include "runner/store/sqlite_record_history.h"

namespace {

constexpr int kGroup = HistoryStore::kGroupRecords;

struct Saved {
  std::uint32_t data_id;
  std::int64_t stored_at;
  std::vector<unsigned char> record;
};

// Records of drifting units: each round a few bytes move by one, now and then
// a jump rewrites many, and a few rounds are shorter or longer than 700.
class Drift {
 public:
  explicit Drift(unsigned seed) : random_(seed) {}
  std::vector<unsigned char> Next(std::uint32_t data_id) {
    auto& r = records_[data_id];
    if (r.empty()) {
      r.resize(700);
      for (unsigned char& b : r) b = Byte();
    }
    const unsigned roll = random_() % 100;
    if (roll < 3) {
      for (int i = 0; i < 120; ++i) r[random_() % r.size()] = Byte();
    } else {
      for (int i = 0, n = 1 + static_cast<int>(random_() % 12); i < n; ++i) {
        r[random_() % r.size()] += (random_() & 1) ? 1 : 255;
      }
    }
    std::vector<unsigned char> out = r;
    if (roll == 50) out.resize(690);
    if (roll == 51) out.resize(710, 0x42);
    return out;
  }

 private:
  unsigned char Byte() { return static_cast<unsigned char>(random_()); }
  std::mt19937 random_;
  std::map<std::uint32_t, std::vector<unsigned char>> records_;
};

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

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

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

class CompactHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vedahost-compact-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/history.sqlite";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static void Save(HistoryStore& store, std::vector<Saved>& saved, std::uint32_t data_id,
                   std::int64_t at, std::vector<unsigned char> record) {
    store.SaveRecord(data_id, at, record.data(), record.size());
    saved.push_back(Saved{data_id, at, std::move(record)});
  }

  // Every record of the unit the file holds, through a read-only store.
  std::vector<HistoryStore::StoredRecord> AllOf(std::uint32_t data_id, std::string* error) {
    HistoryStore reader;
    EXPECT_EQ(reader.Open(path_, true), "");
    return reader.LastRecords(data_id, 1000000, error);
  }

  static std::vector<Saved> OfUnit(const std::vector<Saved>& saved, std::uint32_t data_id) {
    std::vector<Saved> out;
    for (const Saved& s : saved) {
      if (s.data_id == data_id) out.push_back(s);
    }
    return out;
  }

  std::string folder_;
  std::string path_;
};

// Thousands of records of three units, in two runs of the store that end in
// the middle of a group, read back by every reader.
TEST_F(CompactHistoryTest, EveryRecordComesBackByteForByteAcrossGroupsAndARestart) {
  Drift drift(11);
  std::vector<Saved> saved;
  const std::int64_t start = std::time(nullptr) - 10000;
  int round = 0;
  for (int run = 0; run < 2; ++run) {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (const int end = round + (run == 0 ? 1000 : 1500); round < end; ++round) {
      for (std::uint32_t unit : {1u, 2u, 3u}) {
        if (unit == 3 && round % 3 != 0) continue;  // a slower unit
        Save(store, saved, unit, start + round, drift.Next(unit));
      }
      if (round % 250 == 0) store.Flush();  // batches of every size
    }
  }
  ASSERT_GT(QueryInt(path_, "SELECT count(*) FROM record_groups;"), 3 * 10);
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), HistoryStore::kSchemaVersion);

  SqliteRecordHistory page(path_);
  for (std::uint32_t unit : {1u, 2u, 3u}) {
    const std::vector<Saved> expected = OfUnit(saved, unit);
    std::string error;
    const auto all = AllOf(unit, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(all.size(), expected.size()) << unit;
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].stored_at, expected[i].stored_at) << unit << " " << i;
      ASSERT_EQ(all[i].record, expected[i].record) << unit << " " << i;
    }
    std::vector<HistoryRecord> thinned;
    ASSERT_EQ(page.RecordsBetween(unit, start, start + round, 100000, thinned), "");
    ASSERT_EQ(thinned.size(), expected.size());
    for (std::size_t i = 0; i < thinned.size(); ++i) {
      ASSERT_EQ(thinned[i].record, expected[i].record) << unit << " " << i;
    }
    // Thinned to 7: record ceil(k * C / 7), each exactly as saved.
    ASSERT_EQ(page.RecordsBetween(unit, start, start + round, 7, thinned), "");
    ASSERT_EQ(thinned.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
      const std::size_t n = (k * expected.size() + 6) / 7;
      EXPECT_EQ(thinned[k].stored_at, expected[n].stored_at) << k;
      EXPECT_EQ(thinned[k].record, expected[n].record) << k;
    }
    HistoryStore reader;
    ASSERT_EQ(reader.Open(path_, true), "");
    const auto newest = reader.NewestRecord(unit, 0, start + round, &error);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->record, expected.back().record);
    // The newest within a window that ends inside an older group.
    const std::int64_t window_end = start + 700;
    const auto older = reader.NewestRecord(unit, 0, window_end, &error);
    ASSERT_TRUE(older.has_value());
    const Saved* want = nullptr;
    for (const Saved& s : expected) {
      if (s.stored_at <= window_end) want = &s;
    }
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(older->stored_at, want->stored_at);
    EXPECT_EQ(older->record, want->record);
  }
  // All units, in the order they were written.
  HistoryStore reader;
  ASSERT_EQ(reader.Open(path_, true), "");
  const auto last = reader.LastRecords(std::nullopt, 200);
  ASSERT_EQ(last.size(), 200u);
  for (std::size_t i = 0; i < last.size(); ++i) {
    const Saved& s = saved[saved.size() - 200 + i];
    EXPECT_EQ(last[i].data_id, s.data_id) << i;
    EXPECT_EQ(last[i].record, s.record) << i;
  }
}

// A group whose body is damaged is said once, and only its own rounds are
// missing: everything else comes back exactly, nothing comes back wrong.
TEST_F(CompactHistoryTest, ADamagedGroupIsSaidAndCostsOnlyItsOwnRounds) {
  struct Case {
    const char* name;
    const char* sql;  // damages the third group of unit 1
  };
  const Case cases[] = {
      {"a byte changed",
       "UPDATE record_groups SET body = substr(body, 1, length(body) / 2) || "
       "(CASE WHEN substr(body, length(body) / 2 + 1, 1) = x'00' THEN x'01' ELSE x'00' END) || "
       "substr(body, length(body) / 2 + 2) WHERE id = (SELECT id FROM record_groups WHERE "
       "data_id = 1 ORDER BY id LIMIT 1 OFFSET 2);"},
      {"cut short",
       "UPDATE record_groups SET body = substr(body, 1, length(body) - 9) WHERE id = (SELECT id "
       "FROM record_groups WHERE data_id = 1 ORDER BY id LIMIT 1 OFFSET 2);"},
      {"another group's body",
       "UPDATE record_groups SET body = (SELECT body FROM record_groups WHERE data_id = 1 ORDER "
       "BY id LIMIT 1) WHERE id = (SELECT id FROM record_groups WHERE data_id = 1 ORDER BY id "
       "LIMIT 1 OFFSET 2);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Drift drift(5);
    std::vector<Saved> saved;
    const std::int64_t start = std::time(nullptr) - 5000;
    {
      HistoryStore store;
      ASSERT_EQ(store.Open(path_), "");
      for (int i = 0; i < 5 * kGroup + 10; ++i) Save(store, saved, 1, start + i, drift.Next(1));
    }
    char* message = nullptr;
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_close(db);

    // The records expected: all but the third group's.
    std::vector<Saved> expected;
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (i / kGroup != 2) expected.push_back(saved[i]);
    }
    Lines lines;
    HistoryStore reader(lines.Reporter());
    ASSERT_EQ(reader.Open(path_, true), "");
    std::string error;
    const auto all = reader.LastRecords(1u, 100000, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i].stored_at, expected[i].stored_at) << i;
      ASSERT_EQ(all[i].record, expected[i].record) << i;
    }
    reader.LastRecords(1u, 100000, &error);  // said once
    auto said = lines.With("is damaged");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("history file " + path_ + " is damaged: record group"),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find("of data id 1 (" + std::to_string(kGroup) + " rounds stored from " +
                           std::to_string(start + 2 * kGroup) + " to " +
                           std::to_string(start + 3 * kGroup - 1) + ")"),
              std::string::npos)
        << said[0];

    Lines page_lines;
    SqliteRecordHistory page(path_, page_lines.Reporter());
    std::vector<HistoryRecord> thinned;
    ASSERT_EQ(page.RecordsBetween(1, start, start + 100000, 100000, thinned), "");
    ASSERT_EQ(thinned.size(), expected.size());
    for (std::size_t i = 0; i < thinned.size(); ++i) {
      ASSERT_EQ(thinned[i].record, expected[i].record) << i;
    }
    EXPECT_EQ(page_lines.With("is damaged").size(), 1u);
  }
}

// Retention deletes groups whole, by their newest record: a group that holds
// records on both sides of the cutoff stays as it is, and every record that
// stays reads back exactly.
TEST_F(CompactHistoryTest, RetentionDeletesWholeGroupsAndLeavesNoRecordWithoutItsBase) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t cutoff = now - 30 * 86400;
  Drift drift(3);
  std::vector<Saved> saved;
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    store.SetRetentionDays(0);
    // Unit 1: groups 0 and 1 wholly older than the cutoff, group 2 across
    // it, group 3 and 20 whole records newer.
    for (int i = 0; i < 4 * kGroup + 20; ++i) {
      Save(store, saved, 1, cutoff - (2 * kGroup + 30) + i, drift.Next(1));
    }
    // Unit 2: ten whole records, all old.
    for (int i = 0; i < 10; ++i) Save(store, saved, 2, cutoff - 1000 + i, drift.Next(2));
  }
  HistoryStore store;
  ASSERT_EQ(store.Open(path_), "");
  while (store.PruneOnce(now) > 0) {
  }
  store.Flush();
  const std::vector<Saved> unit1 = OfUnit(saved, 1);
  const std::vector<Saved> expected(unit1.begin() + 2 * kGroup, unit1.end());
  ASSERT_LT(expected.front().stored_at, cutoff);  // the group across the cutoff stays whole
  std::string error;
  const auto kept = AllOf(1, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(kept.size(), expected.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].stored_at, expected[i].stored_at) << i;
    ASSERT_EQ(kept[i].record, expected[i].record) << i;
  }
  EXPECT_TRUE(AllOf(2, &error).empty());
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups;"), 2);
}

// A file of version 2 (every record whole in `records`) is read as it is,
// and converted, a few groups at a time, once opened for writing.
TEST_F(CompactHistoryTest, AFileOfTheFormerVersionIsReadAndConverted) {
  Drift drift(9);
  std::vector<Saved> saved;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE records (id INTEGER PRIMARY KEY, data_id INTEGER NOT "
                           "NULL, stored_at INTEGER NOT NULL, record BLOB NOT NULL);"
                           "CREATE INDEX records_by_unit ON records (data_id, stored_at);"
                           "CREATE TABLE alarm_events (id INTEGER PRIMARY KEY, data_id INTEGER "
                           "NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, active INTEGER "
                           "NOT NULL, at INTEGER NOT NULL, value TEXT NOT NULL DEFAULT '', "
                           "message TEXT NOT NULL DEFAULT '', runner INTEGER NOT NULL DEFAULT 0);"
                           "PRAGMA user_version = 2; BEGIN;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records (data_id, stored_at, record) VALUES (?, ?, ?);", -1,
                       &insert, nullptr);
    const std::int64_t start = std::time(nullptr) - 5000;
    for (int i = 0; i < 1500; ++i) {
      const std::uint32_t unit = 1 + i % 2;
      Saved s{unit, start + i / 2, drift.Next(unit)};
      sqlite3_bind_int64(insert, 1, s.data_id);
      sqlite3_bind_int64(insert, 2, s.stored_at);
      sqlite3_bind_blob(insert, 3, s.record.data(), static_cast<int>(s.record.size()),
                        SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
      saved.push_back(std::move(s));
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::uint32_t unit : {1u, 2u}) {
      const std::vector<Saved> expected = OfUnit(saved, unit);
      std::string error;
      const auto all = AllOf(unit, &error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(all.size(), expected.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].record, expected[i].record) << i;
      }
    }
  };
  check("as it is");
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), 2);  // looking back converts nothing

  Lines lines;
  {
    HistoryStore store(lines.Reporter());
    ASSERT_EQ(store.Open(path_), "");
    // 750 records a unit: 11 groups of 64 each, 46 left whole.
    const std::int64_t to_move = 2 * (750 - 750 % kGroup);
    for (int i = 0; i < 100 && lines.With("converted to the compact form").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto started = lines.With("converting " + std::to_string(to_move) + " records");
    EXPECT_EQ(started.size(), 1u);
    const auto done = lines.With("converted to the compact form: " + std::to_string(to_move) +
                                 " of " + std::to_string(to_move) + " records (100%)");
    EXPECT_EQ(done.size(), 1u);
  }
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), HistoryStore::kSchemaVersion);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups;"), 2 * (750 / kGroup));
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM records;"), 2 * (750 % kGroup));
  check("converted");
}

// A store killed while it writes: what is in the file is exactly the first
// records handed to it, and the file goes on being written.
TEST_F(CompactHistoryTest, AKillDuringABatchLeavesAnExactPrefix) {
  const std::int64_t start = std::time(nullptr) - 100000;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HistoryStore store([](const std::string&) {});
    if (!store.Open(path_).empty()) _exit(2);
    Drift drift(21);
    for (int i = 0;; ++i) {
      const auto record = drift.Next(1);
      store.SaveRecord(1, start + i, record.data(), record.size());
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Until groups are being written, then a kill in the middle of it all.
  for (int i = 0; i < 200 && QueryInt(path_, "SELECT count(*) FROM record_groups;") < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(37));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string error;
  auto stored = AllOf(1, &error);
  EXPECT_EQ(error, "");
  ASSERT_GT(stored.size(), static_cast<std::size_t>(5 * kGroup));
  Drift drift(21);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto expected = drift.Next(1);
    ASSERT_EQ(stored[i].stored_at, start + static_cast<std::int64_t>(i));
    ASSERT_EQ(stored[i].record, expected) << i;
  }
  // Written on from where it ended.
  const std::size_t before = stored.size();
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < kGroup; ++i) {
      const auto record = drift.Next(1);
      store.SaveRecord(1, start + static_cast<std::int64_t>(before) + i, record.data(),
                       record.size());
    }
  }
  stored = AllOf(1, &error);
  EXPECT_EQ(stored.size(), before + kGroup);
  Drift again(21);
  for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i].record, again.Next(1)) << i;
}

}  // namespace
