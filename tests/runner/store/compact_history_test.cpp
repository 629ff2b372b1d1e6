// The compact history on real files: records kept in groups (a key record and
// differences) come back byte for byte through every reader, across group
// boundaries, restarts, a kill, retention and the conversion of a file of the
// previous formats; a damaged group is said and costs its own rounds only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "runner/store/history_store.h"
#include "runner/store/record_group.h"
#include "runner/store/sqlite_record_history.h"

using namespace vedahost;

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

// Records like a unit's: 16-bit little-endian registers at even and odd
// offsets, every one wandering by up to its own step each round (some across
// a multiple of 256, one across 0xFFFF to 0), a seconds byte that wraps at
// 60, flags that flip now and then, and every so often a jump that rewrites
// many registers at once.
class AnalogDrift {
 public:
  explicit AnalogDrift(unsigned seed) : random_(seed), record_(700) {
    for (std::size_t w = 0; w < kWords; ++w) {
      SetWord(w, static_cast<std::uint16_t>(w == 0 ? 0xFFF0 : 200 + 37 * w));
    }
  }
  std::vector<unsigned char> Next() {
    const unsigned roll = random_() % 200;
    for (std::size_t w = 0; w < kWords; ++w) {
      const int step = 1 + static_cast<int>(w % 20);
      int move = static_cast<int>(random_() % (2 * step + 1)) - step;
      if (roll == 7) move = static_cast<int>(random_() % 60000);  // a jump
      SetWord(w, static_cast<std::uint16_t>(Word(w) + move));
    }
    record_[693] = static_cast<unsigned char>((record_[693] + 1) % 60);
    if (random_() % 50 == 0) record_[650 + random_() % 40] ^= 1;
    return record_;
  }

 private:
  // Words at 4.. (even) and 119.. (odd), as in a record of blocks.
  static constexpr std::size_t kWords = 200;
  static std::size_t At(std::size_t w) { return w < 50 ? 4 + 2 * w : 119 + 2 * (w - 50); }
  std::uint16_t Word(std::size_t w) const {
    return static_cast<std::uint16_t>(record_[At(w)] | record_[At(w) + 1] << 8);
  }
  void SetWord(std::size_t w, std::uint16_t v) {
    record_[At(w)] = static_cast<unsigned char>(v);
    record_[At(w) + 1] = static_cast<unsigned char>(v >> 8);
  }
  std::mt19937 random_;
  std::vector<unsigned char> record_;
};

// The layout byte of a group's body (record_group.cpp): 2 byte columns, 3
// packed columns.
int LayoutOf(const void* body, std::size_t size) {
  const unsigned long long raw = ZSTD_getFrameContentSize(body, size);
  if (raw == ZSTD_CONTENTSIZE_ERROR || raw == ZSTD_CONTENTSIZE_UNKNOWN) return -1;
  std::vector<unsigned char> out(static_cast<std::size_t>(raw));
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), body, size);
  return ZSTD_isError(n) || n == 0 ? -1 : out[0];
}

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

  // Whether `got` holds exactly the records saved, in order, each at its time
  // and byte for byte; else the first difference.
  template <typename Got>
  static ::testing::AssertionResult SameRecords(const std::vector<Got>& got,
                                                const std::vector<Saved>& expected) {
    if (got.size() != expected.size()) {
      return ::testing::AssertionFailure()
             << got.size() << " records, " << expected.size() << " saved";
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].stored_at != expected[i].stored_at) {
        return ::testing::AssertionFailure() << "record " << i << " at " << got[i].stored_at
                                             << ", saved at " << expected[i].stored_at;
      }
      if (got[i].record != expected[i].record) {
        return ::testing::AssertionFailure() << "record " << i << " differs from the one saved";
      }
    }
    return ::testing::AssertionSuccess();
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
    ASSERT_TRUE(SameRecords(all, expected));
    std::vector<HistoryRecord> thinned;
    ASSERT_EQ(page.RecordsBetween(unit, start, start + round, 100000, thinned), "");
    ASSERT_TRUE(SameRecords(thinned, expected));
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
    ASSERT_TRUE(SameRecords(all, expected));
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
    ASSERT_TRUE(SameRecords(thinned, expected));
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
  ASSERT_TRUE(SameRecords(kept, expected));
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
      ASSERT_TRUE(SameRecords(all, expected));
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

// The group codec on its own: each case's records come back exactly, ids
// and times with them, whatever layout the group was given.
TEST(RecordGroupTest, EveryGroupComesBackExactly) {
  using Records = std::vector<std::vector<unsigned char>>;
  auto analog = [](unsigned seed, int count) {
    AnalogDrift drift(seed);
    Records out;
    for (int i = 0; i < count; ++i) out.push_back(drift.Next());
    return out;
  };
  auto steps = [](std::vector<int> byte_steps, std::vector<int> word_steps) {
    // Byte 10 and the word at 21 step by each value in turn, from the middle.
    Records out(1, std::vector<unsigned char>(40, 0));
    out[0][10] = 0x80;
    out[0][21] = 0x00;
    out[0][22] = 0x80;
    for (std::size_t i = 0; i < std::max(byte_steps.size(), word_steps.size()); ++i) {
      std::vector<unsigned char> r = out.back();
      if (i < byte_steps.size()) r[10] = static_cast<unsigned char>(r[10] + byte_steps[i]);
      if (i < word_steps.size()) {
        const auto w = static_cast<std::uint16_t>((r[21] | r[22] << 8) + word_steps[i]);
        r[21] = static_cast<unsigned char>(w);
        r[22] = static_cast<unsigned char>(w >> 8);
      }
      out.push_back(r);
    }
    return out;
  };
  struct Case {
    const char* name;
    Records records;
    int layout;  // of a body of records of one length; 0: not checked
  };
  Records mixed = analog(4, 30);
  mixed[7].resize(650);
  mixed[20].resize(720, 9);
  Records slow(1, std::vector<unsigned char>(700, 3));
  for (int i = 1; i < 128; ++i) {
    slow.push_back(slow.back());
    if (i % 9 == 0) slow.back()[100 + i % 7] += 1;
  }
  const Case cases[] = {
      {"wandering registers, a full group", analog(1, 128), 3},
      {"wandering registers, two records", analog(2, 2), 3},
      {"wandering registers with a jump", analog(3, 200), 3},
      {"the greatest steps a byte and a word can take",
       steps({127, -128, 127, -128, 1, 0, -1}, {32767, -32768, 32767, -32768, 300, -300, 0}), 3},
      {"a byte and a word that never move but once", steps({0, 0, 0, 5}, {0, 0, 0, 0, 0, 1}), 0},
      {"records that mostly rest", slow, 2},
      {"records of different lengths", mixed, 0},
      {"one record", analog(5, 1), 0},
      {"empty records", Records(5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<record_group::Entry> entries;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      entries.push_back(record_group::Entry{
          static_cast<std::int64_t>(1000 + 3 * i),
          1700000000 + static_cast<std::int64_t>(i) - (i == 5 ? 4000 : 0),  // a clock set back
          c.records[i]});
    }
    std::vector<unsigned char> body;
    ASSERT_EQ(record_group::Encode(entries, body), "");
    if (c.layout != 0) {
      EXPECT_EQ(LayoutOf(body.data(), body.size()), c.layout);
    }
    std::vector<record_group::Entry> back;
    ASSERT_EQ(record_group::Decode(body.data(), body.size(), back), "");
    ASSERT_EQ(back.size(), entries.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i].id, entries[i].id) << i;
      EXPECT_EQ(back[i].stored_at, entries[i].stored_at) << i;
      ASSERT_EQ(back[i].record, entries[i].record) << i;
    }
    // Any byte of the body changed: said, never decoded into other records.
    for (std::size_t at = 0; at < body.size(); at += 1 + body.size() / 40) {
      std::vector<unsigned char> damaged = body;
      damaged[at] ^= 0x20;
      std::vector<record_group::Entry> wrong;
      if (record_group::Decode(damaged.data(), damaged.size(), wrong).empty()) {
        ASSERT_EQ(wrong.size(), entries.size()) << at;
        for (std::size_t i = 0; i < wrong.size(); ++i)
          ASSERT_EQ(wrong[i].record, entries[i].record);
      } else {
        EXPECT_TRUE(wrong.empty());
      }
    }
  }
}

// Registers that wander every round (the packed layout), with jumps, through
// the store and a restart: every record back through every reader, groups of
// that layout in the file.
TEST_F(CompactHistoryTest, WanderingRegistersComeBackExactlyThroughPackedGroups) {
  std::map<std::uint32_t, AnalogDrift> drifts;
  drifts.emplace(1, AnalogDrift(31));
  drifts.emplace(2, AnalogDrift(32));
  std::vector<Saved> saved;
  const std::int64_t start = std::time(nullptr) - 20000;
  int round = 0;
  for (int run = 0; run < 2; ++run) {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (const int end = round + (run == 0 ? 1100 : 1700); round < end; ++round) {
      for (std::uint32_t unit : {1u, 2u}) {
        Save(store, saved, unit, start + round, drifts.at(unit).Next());
      }
      if (round % 333 == 0) store.Flush();
    }
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT body FROM record_groups;", -1, &s, nullptr),
              SQLITE_OK);
    int groups = 0, packed = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++groups;
      packed += LayoutOf(sqlite3_column_blob(s, 0),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, 0))) == 3;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(groups, 2 * (2800 / kGroup));
    EXPECT_EQ(packed, groups);
  }
  // Waiting: each unit's first on its own, the others against it.
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM records WHERE packed = 1;"), 2);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM records WHERE packed = 2;"),
            2 * (2800 % kGroup - 1));
  SqliteRecordHistory page(path_);
  for (std::uint32_t unit : {1u, 2u}) {
    SCOPED_TRACE(unit);
    const std::vector<Saved> expected = OfUnit(saved, unit);
    std::string error;
    const auto all = AllOf(unit, &error);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(SameRecords(all, expected));
    for (int points : {100000, 300, 7}) {
      std::vector<HistoryRecord> thinned;
      ASSERT_EQ(page.RecordsBetween(unit, start + 10, start + round - 10, points, thinned), "");
      std::vector<Saved> range;
      for (const Saved& s : expected) {
        if (s.stored_at >= start + 10 && s.stored_at <= start + round - 10) range.push_back(s);
      }
      const std::size_t n = std::min<std::size_t>(points, range.size());
      ASSERT_EQ(thinned.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (k * range.size() + n - 1) / n;
        ASSERT_EQ(thinned[k].stored_at, range[at].stored_at) << points << " " << k;
        ASSERT_EQ(thinned[k].record, range[at].record) << points << " " << k;
      }
    }
    HistoryStore reader;
    ASSERT_EQ(reader.Open(path_, true), "");
    const auto newest = reader.NewestRecord(unit, 0, start + round, &error);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->record, expected.back().record);
    const auto in_group = reader.NewestRecord(unit, 0, start + 1500, &error);
    ASSERT_TRUE(in_group.has_value());
    EXPECT_EQ(in_group->stored_at, start + 1500);
    EXPECT_EQ(in_group->record, expected[1500].record);
  }
}

// A record waiting for its group is kept on its own: damaged, it costs only
// its round, said once, and the group is made without it.
TEST_F(CompactHistoryTest, ADamagedWaitingRecordCostsOnlyItsRound) {
  AnalogDrift drift(41);
  std::vector<Saved> saved;
  const std::int64_t start = std::time(nullptr) - 5000;
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 2 * kGroup + 20; ++i) Save(store, saved, 1, start + i, drift.Next());
  }
  // The tenth waiting record: a byte in the middle of its frame changed.
  const std::int64_t lost_at = start + 2 * kGroup + 9;
  {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    const std::string sql =
        "UPDATE records SET record = substr(record, 1, 20) || "
        "(CASE WHEN substr(record, 21, 1) = x'00' THEN x'01' ELSE x'00' END) || "
        "substr(record, 22) WHERE stored_at = " +
        std::to_string(lost_at) + ";";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  // Reads everything back; the damage lines said go to `said`.
  auto check = [&](const char* when, std::vector<std::string>& said) {
    SCOPED_TRACE(when);
    std::vector<Saved> expected;
    for (const Saved& s : saved) {
      if (s.stored_at != lost_at) expected.push_back(s);
    }
    Lines lines;
    HistoryStore reader(lines.Reporter());
    ASSERT_EQ(reader.Open(path_, true), "");
    std::string error;
    const auto all = reader.LastRecords(1u, 100000, &error);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(SameRecords(all, expected));
    SqliteRecordHistory page(path_, lines.Reporter());
    std::vector<HistoryRecord> thinned;
    ASSERT_EQ(page.RecordsBetween(1, start, start + 100000, 100000, thinned), "");
    ASSERT_TRUE(SameRecords(thinned, expected));
    // The newest before the lost one is the one before it.
    const auto newest = reader.NewestRecord(1, 0, lost_at, &error);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->stored_at, lost_at - 1);
    said = lines.With("is damaged");
  };
  std::vector<std::string> said;
  check("waiting", said);
  ASSERT_EQ(said.size(), 2u);  // once by each reader
  EXPECT_NE(said[0].find("the record of data id 1 stored at " + std::to_string(lost_at) +
                         " cannot be read"),
            std::string::npos)
      << said[0];

  // Written on until the group is made: it is made without the lost round.
  Lines writer;
  {
    HistoryStore store(writer.Reporter());
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 2 * kGroup + 20; i < 3 * kGroup + 5; ++i) {
      Save(store, saved, 1, start + i, drift.Next());
    }
  }
  EXPECT_EQ(writer.With("stored at " + std::to_string(lost_at) + " cannot be read").size(), 1u);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups;"), 3);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups WHERE count = " +
                                std::to_string(kGroup - 1) + ";"),
            1);
  check("grouped", said);
  EXPECT_TRUE(said.empty());
}

// A file of version 3 (groups of 64 by byte columns, whole rows without the
// `packed` column) is read as it is, and converted when opened for writing:
// its groups stay as they are, its whole rows go into groups of the new
// form with the records written after them.
TEST_F(CompactHistoryTest, AFileOfVersion3IsReadAndConverted) {
  Drift drift(17);
  std::vector<Saved> saved;
  const std::int64_t start = std::time(nullptr) - 8000;
  constexpr int kOldGroup = 64;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The tables of version 3 as that vedahost wrote them.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA page_size = 8192;"
                           "CREATE TABLE records (id INTEGER PRIMARY KEY, data_id INTEGER NOT "
                           "NULL, stored_at INTEGER NOT NULL, record BLOB NOT NULL);"
                           "CREATE INDEX records_by_unit ON records (data_id, stored_at);"
                           "CREATE TABLE record_groups (id INTEGER PRIMARY KEY, data_id INTEGER "
                           "NOT NULL, first_id INTEGER NOT NULL, last_id INTEGER NOT NULL, "
                           "first_at INTEGER NOT NULL, last_at INTEGER NOT NULL, count INTEGER "
                           "NOT NULL, body BLOB NOT NULL);"
                           "CREATE INDEX record_groups_by_time ON record_groups (data_id, "
                           "last_at);"
                           "CREATE INDEX record_groups_by_id ON record_groups (data_id, last_id);"
                           "CREATE INDEX record_groups_by_age ON record_groups (last_id);"
                           "CREATE TABLE alarm_events (id INTEGER PRIMARY KEY, data_id INTEGER "
                           "NOT NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, active INTEGER "
                           "NOT NULL, at INTEGER NOT NULL, value TEXT NOT NULL DEFAULT '', "
                           "message TEXT NOT NULL DEFAULT '', runner INTEGER NOT NULL DEFAULT 0);"
                           "CREATE INDEX alarm_events_by_alarm ON alarm_events (data_id, "
                           "alarm_id, name);"
                           "PRAGMA user_version = 3; BEGIN;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* group = nullptr;
    sqlite3_stmt* whole = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO record_groups (data_id, first_id, last_id, first_at, last_at, "
                       "count, body) VALUES (?, ?, ?, ?, ?, ?, ?);",
                       -1, &group, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (id, data_id, stored_at, record) VALUES (?, ?, ?, ?);",
                       -1, &whole, nullptr);
    // Two units, written in turn: 5 groups of 64 each, then 40 whole rows.
    std::int64_t id = 0;
    std::map<std::uint32_t, std::vector<record_group::Entry>> pending;
    for (int i = 0; i < 2 * (5 * kOldGroup + 40); ++i) {
      const std::uint32_t unit = 1 + i % 2;
      Saved s{unit, start + i / 2, drift.Next(unit)};
      s.record.resize(700);  // one length: the groups are laid out by byte columns
      saved.push_back(s);
      auto& list = pending[unit];
      list.push_back(record_group::Entry{++id, s.stored_at, s.record});
      if (i / 2 >= 5 * kOldGroup) {
        sqlite3_bind_int64(whole, 1, id);
        sqlite3_bind_int64(whole, 2, unit);
        sqlite3_bind_int64(whole, 3, s.stored_at);
        sqlite3_bind_blob(whole, 4, s.record.data(), static_cast<int>(s.record.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(whole), SQLITE_DONE);
        sqlite3_reset(whole);
        continue;
      }
      if (list.size() < static_cast<std::size_t>(kOldGroup)) continue;
      std::vector<unsigned char> body;
      ASSERT_EQ(record_group::Encode(list, body), "");
      ASSERT_EQ(LayoutOf(body.data(), body.size()), 2);  // as version 3 laid them out
      sqlite3_bind_int64(group, 1, unit);
      sqlite3_bind_int64(group, 2, list.front().id);
      sqlite3_bind_int64(group, 3, list.back().id);
      sqlite3_bind_int64(group, 4, list.front().stored_at);
      sqlite3_bind_int64(group, 5, list.back().stored_at);
      sqlite3_bind_int64(group, 6, kOldGroup);
      sqlite3_bind_blob(group, 7, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(group), SQLITE_DONE);
      sqlite3_reset(group);
      list.clear();
    }
    sqlite3_finalize(group);
    sqlite3_finalize(whole);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    SqliteRecordHistory page(path_);
    for (std::uint32_t unit : {1u, 2u}) {
      const std::vector<Saved> expected = OfUnit(saved, unit);
      std::string error;
      const auto all = AllOf(unit, &error);
      EXPECT_EQ(error, "");
      ASSERT_TRUE(SameRecords(all, expected));
      std::vector<HistoryRecord> thinned;
      ASSERT_EQ(page.RecordsBetween(unit, start, start + 100000, 100000, thinned), "");
      ASSERT_TRUE(SameRecords(thinned, expected));
    }
  };
  check("as it is");
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), 3);  // looking back converts nothing

  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 2 * 150; ++i) {
      const std::uint32_t unit = 1 + i % 2;
      Save(store, saved, unit, start + 5 * kOldGroup + 40 + i / 2, drift.Next(unit));
    }
  }
  EXPECT_EQ(QueryInt(path_, "PRAGMA user_version;"), HistoryStore::kSchemaVersion);
  // Per unit: the 5 old groups, one new of the 40 whole rows and 88 new
  // records, 62 records waiting, packed.
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups WHERE count = 64;"), 10);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM record_groups WHERE count = " +
                                std::to_string(kGroup) + ";"),
            2);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM records WHERE packed = 1;"), 2);
  EXPECT_EQ(QueryInt(path_, "SELECT count(*) FROM records WHERE packed = 2;"),
            2 * (40 + 150 - kGroup - 1));
  check("converted and written on");
}

// Waiting records on both sides of the cutoff (a unit silent for weeks):
// the old ones go, their base with them, and the new ones, stored against
// it, come back exactly.
TEST_F(CompactHistoryTest, RetentionAcrossWaitingRecordsKeepsTheNewOnesExact) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t cutoff = now - 30 * 86400;
  AnalogDrift drift(51);
  std::vector<Saved> saved;
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    store.SetRetentionDays(0);
    for (int i = 0; i < 10; ++i) Save(store, saved, 1, cutoff - 100 + i, drift.Next());
    for (int i = 0; i < 15; ++i) Save(store, saved, 1, now - 100 + i, drift.Next());
  }
  ASSERT_EQ(QueryInt(path_, "SELECT count(*) FROM records WHERE packed = 2;"), 24);
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    while (store.PruneOnce(now) > 0) {
    }
    Save(store, saved, 1, now - 50, drift.Next());  // stored on after the pruning
  }
  std::vector<Saved> expected(saved.begin() + 10, saved.end());
  std::string error;
  const auto kept = AllOf(1, &error);
  EXPECT_EQ(error, "");
  ASSERT_TRUE(SameRecords(kept, expected));
}

// A trend over records whose stamps go back in the middle (the clock set
// back 500 s after 700 rounds): groups then overlap in time, and the
// records are numbered by (time, id) all the same.
TEST_F(CompactHistoryTest, ATrendOverAClockSetBackNumbersRecordsByTime) {
  AnalogDrift drift(61);
  std::vector<Saved> saved;
  const std::int64_t start = std::time(nullptr) - 10000;
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path_), "");
    for (int i = 0; i < 1500; ++i) {
      Save(store, saved, 1, start + i - (i >= 700 ? 500 : 0), drift.Next());
    }
  }
  std::vector<Saved> by_time = saved;  // ids follow the order saved
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const Saved& a, const Saved& b) { return a.stored_at < b.stored_at; });
  SqliteRecordHistory page(path_);
  for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{start, start + 2000},
                                 {start + 250, start + 650},
                                 {start + 100, start + 900}}) {
    std::vector<Saved> range;
    for (const Saved& s : by_time) {
      if (s.stored_at >= from && s.stored_at <= to) range.push_back(s);
    }
    for (int points : {100000, 300, 7}) {
      SCOPED_TRACE(std::to_string(from - start) + ".." + std::to_string(to - start) + " " +
                   std::to_string(points));
      std::vector<HistoryRecord> thinned;
      ASSERT_EQ(page.RecordsBetween(1, from, to, points, thinned), "");
      const std::size_t n = std::min<std::size_t>(points, range.size());
      ASSERT_EQ(thinned.size(), n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (k * range.size() + n - 1) / n;
        ASSERT_EQ(thinned[k].stored_at, range[at].stored_at) << k;
        ASSERT_EQ(thinned[k].record, range[at].record) << k;
      }
    }
  }
}

}  // namespace
