#include "runner/store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <iostream>

#include "runner/store/history_schema.h"
#include "runner/store/record_group.h"
#include "runner/store/sqlite_statement.h"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// While storing fails, a new attempt is made this often, not every batch.
constexpr std::chrono::seconds kRetryPause(1);
// Pruning starts a little after the start and looks again this often once
// it has caught up.
constexpr std::chrono::seconds kFirstPrune(1);
constexpr std::chrono::seconds kPrunePause(60);

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

HistoryStore::AlarmEvent ReadEvent(sqlite3_stmt* stmt) {
  HistoryStore::AlarmEvent e;
  e.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0));
  e.alarm_id = Text(stmt, 1);
  e.name = Text(stmt, 2);
  e.active = sqlite3_column_int(stmt, 3) != 0;
  e.at = sqlite3_column_int64(stmt, 4);
  e.value = Text(stmt, 5);
  e.message = Text(stmt, 6);
  e.runner = sqlite3_column_int(stmt, 7) != 0;
  return e;
}

}  // namespace

HistoryStore::HistoryStore()
    : HistoryStore([](const std::string& line) {
        std::cerr << "vedahost: " + line + "\n" << std::flush;  // one write: lines never mix
      }) {}

HistoryStore::HistoryStore(Reporter reporter) : reporter_(std::move(reporter)) {}

HistoryStore::~HistoryStore() {
  {
    MutexLock lock(queue_mutex_);
    stop_ = true;
  }
  wake_.Signal();
  if (writer_.joinable()) writer_.join();
  sqlite3_finalize(insert_record_);
  sqlite3_finalize(insert_event_);
  sqlite3_finalize(oldest_records_);
  sqlite3_finalize(insert_group_);
  sqlite3_finalize(delete_record_);
  if (db_ != nullptr) sqlite3_close(db_);
}

void HistoryStore::Say(const std::string& line) const {
  if (reporter_) reporter_(line);
}

bool HistoryStore::Damaged(int code) const {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string HistoryStore::Error(const std::string& what) const {
  const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
  if (db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_CORRUPT) {
    return "history file " + path_ + " is damaged (" + why + ")";
  }
  return "history file " + path_ + ": " + what + ": " + why;
}

std::string HistoryStore::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  if ((sqlite3_errcode(db_) & 0xff) == SQLITE_CORRUPT) {
    return "history file " + path_ + " is damaged (" + why + ")";
  }
  return "history file " + path_ + ": " + why;
}

std::string HistoryStore::Open(const std::string& path, bool read_only) {
  MutexLock lock(db_mutex_);
  path_ = path;
  read_only_ = read_only;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string why = Error("cannot open");
    sqlite3_close(db_);
    db_ = nullptr;
    return why;
  }
  sqlite3_busy_timeout(db_, 5000);
  std::string why = CheckAndMigrate(read_only);
  if (!why.empty() && !read_only &&
      (why.find(" is damaged (") != std::string::npos ||
       why.find("not a database") != std::string::npos)) {
    why += ": it is not written into; move it aside to start a new one, or run with --no-history";
  }
  if (why.empty()) {
    reader_ = std::make_unique<RecordReader>(path_, reporter_);
    why = reader_->Attach(db_);
  }
  if (!why.empty() || read_only) return why;
  if (why = PrepareWrites(); !why.empty()) return why;
  {
    MutexLock queue_lock(queue_mutex_);
    storing_ = true;
  }
  writer_ = std::thread([this] { WriterLoop(); });
  return {};
}

std::string HistoryStore::CheckAndMigrate(bool read_only) {
  {
    // A quick look at every page: a damaged file is said at once, not met
    // later as records that are silently missing.
    SqliteStatement check(db_, "PRAGMA quick_check(1);");
    if (!check.Ok()) return Error("cannot check");
    const int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) return Error("cannot check");
    std::string verdict = Text(check.get(), 0);
    for (char& c : verdict) c = c == '\n' ? ' ' : c;  // one line
    if (verdict != "ok") return "history file " + path_ + " is damaged (" + verdict + ")";
  }
  int version = 0;
  bool has_records = false;
  bool has_events = false;
  {
    SqliteStatement s(db_, "PRAGMA user_version;");
    if (!s.Ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Error("cannot read the version");
    version = sqlite3_column_int(s.get(), 0);
    SqliteStatement tables(db_,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                           "name IN ('records', 'alarm_events');");
    if (!tables.Ok()) return Error("cannot read the tables");
    int rc;
    while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
      (Text(tables.get(), 0) == "records" ? has_records : has_events) = true;
    }
    if (rc != SQLITE_DONE) return Error("cannot read the tables");
  }
  if (version > kSchemaVersion) {
    return "history file " + path_ + " was written by a newer vedahost (schema version " +
           std::to_string(version) + ", this one knows up to " + std::to_string(kSchemaVersion) +
           "): use that vedahost, or another --history file";
  }
  if (read_only) {
    if (!has_records || !has_events) {
      return "history file " + path_ + " holds no vedahost history (no records or alarm events)";
    }
    has_details_ = version >= 2;
    return {};
  }
  // A new file gets 1 KiB pages. A group (about 3 KiB at vedasim's default
  // drift) is then its row's first part in a leaf and the rest in full
  // overflow pages, where with 4 or 8 KiB pages the room a row leaves at the
  // end of its page is lost; and a young file pays 1 KiB, not 8, for each of
  // its ten tables and indexes. Over a unit's first hour: 32.7 bytes a round
  // with 1 KiB pages, 41.5 with 2, 46.6 with 4, 56.9 with 8
  // (bench/compact_history_bench). An existing file keeps its own.
  if (!has_records && !has_events) Execute("PRAGMA page_size = 1024;");
  if (std::string why = Execute("PRAGMA journal_mode=WAL;"); !why.empty()) return why;
  if (std::string why = Execute("PRAGMA synchronous=NORMAL;"); !why.empty()) return why;
  // The log is copied back into the file (and both synced) once it holds
  // kCheckpointBytes, whatever the page size: at 1000 pages, SQLite's own
  // default, 1 KiB pages made that every 1 MB, once a batch at ten thousand
  // units, and a page changed in several batches was copied back each time.
  {
    SqliteStatement size(db_, "PRAGMA page_size;");
    const std::int64_t page = size.Ok() && sqlite3_step(size.get()) == SQLITE_ROW
                                  ? sqlite3_column_int64(size.get(), 0)
                                  : 0;
    if (page > 0) {
      const std::string pages = std::to_string(std::max<std::int64_t>(1, kCheckpointBytes / page));
      if (std::string why = Execute(("PRAGMA wal_autocheckpoint = " + pages + ";").c_str());
          !why.empty()) {
        return why;
      }
    }
  }
  // Files from before the version was kept say 0: they are version 1.
  if (std::string why = Execute("BEGIN IMMEDIATE;"); !why.empty()) return why;
  converting_ = version < 3 && has_records;
  std::string why;
  if (version < 2 && has_events) why = Execute(history_schema::kDetailsColumns);
  if (why.empty() && version < 4 && has_records) why = Execute(history_schema::kPackedColumns);
  if (why.empty()) why = Execute(history_schema::kTables);
  if (why.empty() && version != kSchemaVersion) {
    why = Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
  }
  if (why.empty()) why = Execute("COMMIT;");
  if (!why.empty() && sqlite3_get_autocommit(db_) == 0) Execute("ROLLBACK;");
  return why;
}

std::string HistoryStore::PrepareWrites() {
  if (sqlite3_prepare_v2(
          db_,
          "INSERT INTO records (id, data_id, stored_at, record, packed, base) VALUES (?, ?, ?, ?, "
          "?, ?);",
          -1, &insert_record_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(
          db_,
          "SELECT id, stored_at, record, packed, base FROM records WHERE data_id = ?1 "
          "ORDER BY stored_at, id LIMIT ?2;",
          -1, &oldest_records_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "INSERT INTO record_groups (data_id, first_id, last_id, first_at, "
                         "last_at, count, body) VALUES (?, ?, ?, ?, ?, ?, ?);",
                         -1, &insert_group_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM records WHERE id = ?;", -1, &delete_record_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "INSERT INTO alarm_events (data_id, alarm_id, name, active, at, value, "
                         "message, runner) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                         -1, &insert_event_, nullptr) != SQLITE_OK) {
    return Error("cannot prepare the writes");
  }
  // How many whole records each unit has: those of a file of version 2 (or
  // left by a stop before they made a group) are moved into groups by the
  // writer, a few groups per transaction.
  SqliteStatement counts(db_, "SELECT data_id, count(*) FROM records GROUP BY data_id;");
  if (!counts.Ok()) return Error("cannot count records");
  int rc;
  while ((rc = sqlite3_step(counts.get())) == SQLITE_ROW) {
    const std::int64_t n = sqlite3_column_int64(counts.get(), 1);
    whole_records_.Set(static_cast<std::uint32_t>(sqlite3_column_int64(counts.get(), 0)), n);
    convert_total_ += n - n % kGroupRecords;
  }
  if (rc != SQLITE_DONE) return Error("cannot count records");
  if (!converting_ || convert_total_ == 0) {
    converting_ = false;
  } else {
    Say("history file " + path_ + ": converting " + std::to_string(convert_total_) +
        " records to the compact form, a few groups per transaction, while polling goes on");
    progress_said_ = std::chrono::steady_clock::now();
  }
  return {};
}

std::string HistoryStore::ReadWhole(std::uint32_t data_id, int limit,
                                    std::vector<record_group::Entry>& entries,
                                    std::vector<std::int64_t>& rows) {
  struct Row {
    record_group::Entry entry;
    int packed;
    std::int64_t base;
    std::vector<unsigned char> body;
  };
  std::vector<Row> read;
  sqlite3_reset(oldest_records_);
  sqlite3_bind_int64(oldest_records_, 1, data_id);
  sqlite3_bind_int(oldest_records_, 2, limit);
  int rc;
  while ((rc = sqlite3_step(oldest_records_)) == SQLITE_ROW) {
    Row row;
    row.entry.id = sqlite3_column_int64(oldest_records_, 0);
    row.entry.stored_at = sqlite3_column_int64(oldest_records_, 1);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(oldest_records_, 2));
    row.body.assign(blob, blob + sqlite3_column_bytes(oldest_records_, 2));
    row.packed = sqlite3_column_int(oldest_records_, 3);
    row.base = sqlite3_column_int64(oldest_records_, 4);
    rows.push_back(row.entry.id);
    read.push_back(std::move(row));
  }
  sqlite3_reset(oldest_records_);
  if (rc != SQLITE_DONE) return std::string("cannot read records: ") + sqlite3_errmsg(db_);
  // Those that stand alone first, then those stored against one of them (a
  // unit's waiting rows are grouped all at once, so the base is among them).
  std::map<std::int64_t, const std::vector<unsigned char>*> alone;
  std::vector<bool> good(read.size(), false);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < read.size(); ++i) {
      Row& row = read[i];
      if ((row.packed == 2) != (pass == 1)) continue;
      std::string why;
      if (row.packed == 0) {
        row.entry.record = std::move(row.body);
      } else if (row.packed == 1) {
        why = record_group::DecodeOne(row.body.data(), row.body.size(), nullptr, row.entry.record);
      } else {
        const auto base = alone.find(row.base);
        why = base == alone.end() ? "the record it is stored against cannot be read"
                                  : record_group::DecodeOne(row.body.data(), row.body.size(),
                                                            base->second, row.entry.record);
      }
      if (!why.empty()) {
        // Lost already: the group is made without it, and the row goes.
        Say("history file " + path_ + " is damaged: the record of data id " +
            std::to_string(data_id) + " stored at " + std::to_string(row.entry.stored_at) +
            " cannot be read (" + why + "): that round is left out");
        continue;
      }
      good[i] = true;
      if (row.packed != 2) alone[row.entry.id] = &row.entry.record;
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (good[i]) entries.push_back(std::move(read[i].entry));
  }
  return {};
}

std::string HistoryStore::StoreGroup(std::uint32_t data_id,
                                     const std::vector<record_group::Entry>& entries,
                                     const std::vector<std::int64_t>& rows) {
  int rc = SQLITE_DONE;
  if (!entries.empty()) {
    std::vector<unsigned char> body;
    if (std::string why = record_group::Encode(entries, body); !why.empty()) {
      return "cannot make a record group: " + why;
    }
    std::int64_t first_id = entries.front().id, last_id = first_id;
    std::int64_t first_at = entries.front().stored_at, last_at = first_at;
    for (const record_group::Entry& e : entries) {
      first_id = std::min(first_id, e.id);
      last_id = std::max(last_id, e.id);
      first_at = std::min(first_at, e.stored_at);
      last_at = std::max(last_at, e.stored_at);
    }
    sqlite3_reset(insert_group_);
    sqlite3_bind_int64(insert_group_, 1, data_id);
    sqlite3_bind_int64(insert_group_, 2, first_id);
    sqlite3_bind_int64(insert_group_, 3, last_id);
    sqlite3_bind_int64(insert_group_, 4, first_at);
    sqlite3_bind_int64(insert_group_, 5, last_at);
    sqlite3_bind_int64(insert_group_, 6, static_cast<std::int64_t>(entries.size()));
    sqlite3_bind_blob(insert_group_, 7, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    rc = sqlite3_step(insert_group_);
    sqlite3_reset(insert_group_);
    if (rc != SQLITE_DONE) {
      return std::string("cannot store a record group: ") + sqlite3_errmsg(db_);
    }
  }
  for (std::int64_t row : rows) {
    sqlite3_reset(delete_record_);
    sqlite3_bind_int64(delete_record_, 1, row);
    rc = sqlite3_step(delete_record_);
    if (rc != SQLITE_DONE) {
      sqlite3_reset(delete_record_);
      return std::string("cannot move records into a group: ") + sqlite3_errmsg(db_);
    }
  }
  sqlite3_reset(delete_record_);
  whole_records_.Add(data_id, -static_cast<std::int64_t>(rows.size()));
  if (!rows.empty()) ForgetBase(data_id);
  return {};
}

std::string HistoryStore::MakeGroup(std::uint32_t data_id) {
  std::vector<record_group::Entry> entries;
  std::vector<std::int64_t> rows;
  if (std::string why = ReadWhole(data_id, kGroupRecords, entries, rows); !why.empty()) {
    return why;
  }
  if (rows.size() < static_cast<std::size_t>(kGroupRecords)) {
    whole_records_.Set(data_id, static_cast<std::int64_t>(rows.size()));
    return {};
  }
  return StoreGroup(data_id, entries, rows);
}

int HistoryStore::ConvertOnce() {
  std::vector<std::uint32_t> units;
  int code = SQLITE_OK;
  std::string why;
  int moved = 0;
  {
    MutexLock lock(db_mutex_);
    // Outside a conversion no unit has a group's worth waiting: no scan.
    if (whole_records_.FullUnits() == 0) return 0;
    for (const auto& [data_id, count] : whole_records_.All()) {
      for (std::int64_t n = count;
           n >= kGroupRecords && units.size() < static_cast<std::size_t>(kConvertGroups);
           n -= kGroupRecords) {
        units.push_back(data_id);
      }
    }
    if (units.empty()) return 0;
    whole_records_.Begin();
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) why = std::string("cannot convert: ") + sqlite3_errmsg(db_);
    for (std::uint32_t data_id : units) {
      if (!ok) break;
      why = MakeGroup(data_id);
      ok = why.empty();
      if (ok) moved += kGroupRecords;
    }
    if (ok && sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ok = false;
      why = std::string("cannot convert: ") + sqlite3_errmsg(db_);
    }
    if (!ok) {
      code = sqlite3_errcode(db_);
      if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      whole_records_.Rollback();
      bases_.clear();
      moved = 0;
    } else {
      whole_records_.Commit();
    }
    base_undo_.clear();
  }
  if (!why.empty()) {
    if (Damaged(code)) {
      StopStoring("history file " + path_ + " is damaged (" + why + ")");
    } else {
      Say("history file " + path_ + ": " + why + "; tried again later");
    }
    return -1;
  }
  if (converting_) {
    converted_ += moved;
    SayProgress(false);
  }
  return moved;
}

void HistoryStore::ForgetBase(std::uint32_t data_id) {
  const auto it = bases_.find(data_id);
  std::optional<Base> before;
  if (it != bases_.end()) {
    before = std::move(it->second);
    bases_.erase(it);
  }
  base_undo_.emplace_back(data_id, std::move(before));
}

void HistoryStore::RestoreBases() {
  for (auto it = base_undo_.rbegin(); it != base_undo_.rend(); ++it) {
    bases_.erase(it->first);
    if (it->second) bases_.emplace(it->first, std::move(*it->second));
  }
  base_undo_.clear();
}

void HistoryStore::SayProgress(bool at_end) {
  if (!converting_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool done = converted_ >= convert_total_;
  if (!done && !at_end && now - progress_said_ < kProgressEvery) return;
  progress_said_ = now;
  const std::string figures =
      std::to_string(converted_) + " of " + std::to_string(convert_total_) + " records (" +
      std::to_string(converted_ * 100 / std::max<std::int64_t>(1, convert_total_)) + "%)";
  if (done) {
    Say("history file " + path_ + ": converted to the compact form: " + figures);
    converting_ = false;
  } else if (at_end) {
    Say("history file " + path_ + ": converting stopped at " + figures +
        "; it goes on when the file is next opened for writing");
  } else {
    Say("history file " + path_ + ": converting: " + figures + " done");
  }
}

void HistoryStore::SetRetentionDays(int days) {
  MutexLock lock(queue_mutex_);
  retention_days_ = days;
}

void HistoryStore::SaveRecord(std::uint32_t data_id, std::int64_t stored_at,
                              const unsigned char* record, std::size_t length) {
  QueuedRecord item{data_id, stored_at, std::vector<unsigned char>(record, record + length)};
  MutexLock lock(queue_mutex_);
  if (!storing_) return;
  if (records_.size() >= kMaxQueuedRecords) {
    ++records_overflowed_;
    return;
  }
  records_.push_back(std::move(item));
  ++queued_;
  if (records_.size() == kBatchRecords) wake_.Signal();
}

void HistoryStore::SaveAlarmEvent(const AlarmEvent& event) {
  MutexLock lock(queue_mutex_);
  if (!storing_) return;
  if (events_.size() >= kMaxQueuedEvents) {  // the oldest are kept
    ++events_overflowed_;
    return;
  }
  events_.push_back(event);
  ++queued_;
}

void HistoryStore::Flush() {
  MutexLock lock(queue_mutex_);
  if (!writer_.joinable()) return;
  const std::uint64_t target = queued_;
  flush_wanted_ = true;
  wake_.Signal();
  written_.Wait(queue_mutex_,
                [&]() REQUIRES(queue_mutex_) { return written_upto_ >= target || !storing_; });
}

bool HistoryStore::Storing() const {
  MutexLock lock(queue_mutex_);
  return storing_;
}

void HistoryStore::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_batch = Clock::now() + kBatchInterval;
  Clock::time_point next_attempt = Clock::now();
  Clock::time_point next_prune = Clock::now() + kFirstPrune;
  Clock::time_point next_checkpoint = Clock::now() + checkpoint_pause_;
  bool more_to_convert = true;  // looked at after the first batch
  for (;;) {
    std::vector<QueuedRecord> records;
    std::vector<AlarmEvent> events;
    std::uint64_t upto = 0;
    bool stopping = false;
    bool hurry = false;
    std::uint64_t records_overflowed = 0;
    std::uint64_t events_overflowed = 0;
    {
      MutexLock lock(queue_mutex_);
      wake_.WaitUntil(queue_mutex_, more_to_convert ? Clock::now() : next_batch,
                      [&]() REQUIRES(queue_mutex_) {
                        return stop_ || flush_wanted_ ||
                               (!trouble_.failing && records_.size() >= kBatchRecords);
                      });
      next_batch = Clock::now() + kBatchInterval;
      stopping = stop_;
      hurry = stop_ || flush_wanted_;
      flush_wanted_ = false;
      if (!storing_) {
        written_upto_ = queued_;
        written_.SignalAll();
        if (stopping) return;
        continue;
      }
      // While storing fails, records keep coming and are given up at the
      // next attempt; an attempt is made once a pause, or when asked to.
      if (!trouble_.failing || hurry || Clock::now() >= next_attempt) {
        records.swap(records_);
        records_.reserve(kBatchRecords);
        events.assign(events_.begin(), events_.end());
        events_.clear();
      }
      upto = queued_;
      records_overflowed = records_overflowed_;
      events_overflowed = events_overflowed_;
      records_overflowed_ = events_overflowed_ = 0;
    }
    trouble_.records_lost += records_overflowed;
    trouble_.events_dropped += events_overflowed;
    if (events_overflowed > 0 && !trouble_.overflow_said) {
      Say("history file " + path_ + ": " + std::to_string(kMaxQueuedEvents) +
          " alarm events wait to be stored: newer ones are dropped until the file takes them "
          "again");
      trouble_.overflow_said = true;
    }
    if (records_overflowed > 0 && !trouble_.failing) {
      Say("history file " + path_ + ": storing fell behind: " + std::to_string(records_overflowed) +
          " records dropped");
      trouble_.records_lost -= records_overflowed;
    }

    if (!records.empty() || !events.empty()) {
      int code = SQLITE_OK;
      const std::string why = WriteBatch(records, events, code);
      AfterWrite(why, code, records.size(), events);
      if (trouble_.failing) next_attempt = Clock::now() + kRetryPause;
    }
    {
      MutexLock lock(queue_mutex_);
      written_upto_ = std::max(written_upto_, upto);
    }
    written_.SignalAll();

    if (stopping) {
      SayProgress(true);
      MutexLock lock(queue_mutex_);
      if (trouble_.failing || !events_.empty()) {
        Say("history file " + path_ + ": at stop, " + std::to_string(trouble_.records_lost) +
            " records and " + std::to_string(trouble_.events_dropped + events_.size()) +
            " alarm events could not be stored");
      }
      return;
    }
    // Whole records beyond a group's worth (a file being converted) are
    // moved between batches, a few groups per transaction.
    more_to_convert = false;
    if (!trouble_.failing) {
      const int moved = ConvertOnce();
      more_to_convert = moved > 0;
      if (moved < 0) next_batch = Clock::now() + kRetryPause;
    }
    if (!trouble_.failing && Clock::now() >= next_checkpoint) {
      Checkpoint();
      next_checkpoint = Clock::now() + checkpoint_pause_;
    }
    if (!trouble_.failing && Clock::now() >= next_prune) {
      const int deleted = PruneOnce(static_cast<std::int64_t>(std::time(nullptr)));
      // A full batch means more is waiting: the next batch goes on soon.
      next_prune = Clock::now() + (deleted >= kPruneBatch ? Clock::duration(kBatchInterval)
                                                          : Clock::duration(kPrunePause));
    }
  }
}

void HistoryStore::Checkpoint() {
  int code = SQLITE_OK;
  {
    MutexLock lock(db_mutex_);
    // Passive: copies back what no reader still needs, never waits for one.
    code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  if (code != SQLITE_OK && code != SQLITE_BUSY && !checkpoint_said_) {
    Say("history file " + path_ + ": cannot copy the log back into the file (" +
        sqlite3_errstr(code) + "); tried again later");
    checkpoint_said_ = true;
  }
}

std::string HistoryStore::WriteBatch(std::vector<QueuedRecord>& records,
                                     const std::vector<AlarmEvent>& events, int& code) {
  MutexLock lock(db_mutex_);
  base_undo_.clear();
  auto fail = [&](const char* what) REQUIRES(db_mutex_) {
    code = sqlite3_errcode(db_);
    std::string why = std::string(what) + ": " + sqlite3_errmsg(db_);
    sqlite3_reset(insert_record_);
    sqlite3_reset(insert_event_);
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return why;
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("cannot store");
  }
  // Ids go on from the greatest either table knows, so that a record moved
  // into a group never shares its id with a later one.
  std::int64_t id = 0;
  if (!records.empty()) {
    SqliteStatement greatest(db_,
                             "SELECT max(coalesce((SELECT max(id) FROM records), 0), "
                             "coalesce((SELECT max(last_id) FROM record_groups), 0));");
    if (!greatest.Ok() || sqlite3_step(greatest.get()) != SQLITE_ROW) {
      return fail("cannot store records");
    }
    id = sqlite3_column_int64(greatest.get(), 0);
  }
  whole_records_.Begin();
  auto fail_records = [&](const char* what) REQUIRES(db_mutex_) {
    whole_records_.Rollback();
    RestoreBases();  // as they were before the batch
    return fail(what);
  };
  // Each unit's records in the order they came, with their ids.
  std::map<std::uint32_t, std::vector<record_group::Entry>> by_unit;
  std::vector<std::uint32_t> order;
  for (QueuedRecord& r : records) {
    auto& list = by_unit[r.data_id];
    if (list.empty()) order.push_back(r.data_id);
    list.push_back(record_group::Entry{++id, r.stored_at, std::move(r.record)});
  }
  std::vector<unsigned char> packed;
  auto insert_whole = [&](std::uint32_t data_id, const record_group::Entry& e) REQUIRES(db_mutex_) {
    // Packed: against the unit's first waiting record, or, being that one
    // (or while a file is converted, when the waiting rows are grouped a
    // part at a time), on its own.
    const bool converting = whole_records_.Of(data_id) >= kGroupRecords;
    const auto base = converting ? bases_.end() : bases_.find(data_id);
    const bool against = base != bases_.end();
    if (!record_group::EncodeOne(e.record, against ? &base->second.record : nullptr, packed)
             .empty()) {
      return false;
    }
    sqlite3_reset(insert_record_);
    sqlite3_bind_int64(insert_record_, 1, e.id);
    sqlite3_bind_int64(insert_record_, 2, data_id);
    sqlite3_bind_int64(insert_record_, 3, e.stored_at);
    sqlite3_bind_blob(insert_record_, 4, packed.data(), static_cast<int>(packed.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(insert_record_, 5, against ? 2 : 1);
    if (against) {
      sqlite3_bind_int64(insert_record_, 6, base->second.id);
    } else {
      sqlite3_bind_null(insert_record_, 6);
    }
    if (!converting && !against) {
      ForgetBase(data_id);
      bases_.emplace(data_id, Base{e.id, e.record});
    }
    if (sqlite3_step(insert_record_) != SQLITE_DONE) return false;
    whole_records_.Add(data_id, 1);
    return true;
  };
  auto fail_group = [&](std::string why) REQUIRES(db_mutex_) {
    code = sqlite3_errcode(db_);
    whole_records_.Rollback();
    RestoreBases();
    sqlite3_reset(insert_record_);
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return why;
  };
  // A unit's records make a group as soon as there are enough of them: its
  // whole records so far and the first new ones, then new ones only; the
  // rest is stored whole. A unit with a group's worth of whole records
  // already (a file being converted) is left to ConvertOnce.
  for (std::uint32_t data_id : order) {
    std::vector<record_group::Entry>& list = by_unit[data_id];
    std::size_t next = 0;
    const std::int64_t whole = whole_records_.Of(data_id);
    if (whole < kGroupRecords && whole + static_cast<std::int64_t>(list.size()) >= kGroupRecords) {
      std::vector<record_group::Entry> group;
      std::vector<std::int64_t> rows;
      if (std::string why = ReadWhole(data_id, kGroupRecords, group, rows); !why.empty()) {
        return fail_group(why);
      }
      next = std::min(list.size(), kGroupRecords - rows.size());
      group.insert(group.end(), std::make_move_iterator(list.begin()),
                   std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(next)));
      if (std::string why = StoreGroup(data_id, group, rows); !why.empty()) {
        return fail_group(why);
      }
      while (list.size() - next >= static_cast<std::size_t>(kGroupRecords)) {
        group.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(next)),
                     std::make_move_iterator(list.begin() +
                                             static_cast<std::ptrdiff_t>(next + kGroupRecords)));
        if (std::string why = StoreGroup(data_id, group, {}); !why.empty()) return fail_group(why);
        next += kGroupRecords;
      }
    }
    for (; next < list.size(); ++next) {
      if (!insert_whole(data_id, list[next])) return fail_records("cannot store records");
    }
  }
  sqlite3_reset(insert_record_);
  for (const AlarmEvent& e : events) {
    sqlite3_reset(insert_event_);
    sqlite3_bind_int64(insert_event_, 1, e.data_id);
    sqlite3_bind_text(insert_event_, 2, e.alarm_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_event_, 3, e.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_event_, 4, e.active ? 1 : 0);
    sqlite3_bind_int64(insert_event_, 5, e.at);
    sqlite3_bind_text(insert_event_, 6, e.value.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_event_, 7, e.message.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_event_, 8, e.runner ? 1 : 0);
    if (sqlite3_step(insert_event_) != SQLITE_DONE)
      return fail_records("cannot store alarm events");
  }
  sqlite3_reset(insert_event_);
  sqlite3_clear_bindings(insert_record_);
  sqlite3_clear_bindings(insert_event_);
  if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail_records("cannot store");
  }
  whole_records_.Commit();
  code = SQLITE_OK;
  return {};
}

void HistoryStore::AfterWrite(const std::string& why, int code, std::size_t records,
                              std::vector<AlarmEvent>& events) {
  if (why.empty()) {
    if (trouble_.failing || trouble_.events_dropped > 0) {
      Say("history file " + path_ + ": storing works again; " +
          std::to_string(trouble_.records_lost) + " records and " +
          std::to_string(trouble_.events_dropped) + " alarm events could not be stored meanwhile");
    }
    trouble_ = Trouble{};
    return;
  }
  if (Damaged(code)) {
    StopStoring("history file " + path_ + " is damaged (" + why + ")");
    return;
  }
  trouble_.records_lost += records;
  if (!trouble_.failing || trouble_.kind != why) {
    Say("history file " + path_ + ": " + why +
        "; records are dropped and alarm events kept until the file takes them again");
    trouble_.failing = true;
    trouble_.kind = why;
  }
  // The events go back to the front of the queue, oldest first.
  MutexLock lock(queue_mutex_);
  events_.insert(events_.begin(), events.begin(), events.end());
  if (events_.size() > kMaxQueuedEvents) {
    trouble_.events_dropped += events_.size() - kMaxQueuedEvents;
    events_.resize(kMaxQueuedEvents);
    if (!trouble_.overflow_said) {
      Say("history file " + path_ + ": " + std::to_string(kMaxQueuedEvents) +
          " alarm events wait to be stored: newer ones are dropped until the file takes them "
          "again");
      trouble_.overflow_said = true;
    }
  }
}

void HistoryStore::StopStoring(const std::string& why) {
  {
    MutexLock lock(queue_mutex_);
    if (!storing_) return;  // said once
    storing_ = false;
  }
  Say(why +
      ": storing stopped, polling goes on; move the file aside and start again to keep "
      "history");
  MutexLock lock(queue_mutex_);
  records_.clear();
  events_.clear();
  written_.SignalAll();
}

int HistoryStore::PruneOnce(std::int64_t now) {
  int days = 0;
  {
    MutexLock lock(queue_mutex_);
    days = retention_days_;
    if (!storing_) return -1;
  }
  if (days <= 0) return 0;
  const std::int64_t cutoff = now - days * kSecondsPerDay;
  // Records by age of insertion: of the oldest batch of rows, those older
  // than the cutoff go (a record stamped in the future stays), a base only
  // once no row is stored against it (a later batch). An alarm's
  // last event stays while it says the alarm is active.
  // Groups by the time of their newest record, whole: kPruneBatch records'
  // worth at most.
  const int groups = std::max(1, kPruneBatch / kGroupRecords);
  static const char* const kDeletes[] = {
      "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY id LIMIT ?2) AND "
      "stored_at < ?1 AND NOT EXISTS (SELECT 1 FROM records d WHERE d.base = records.id) "
      "RETURNING data_id;",
      "DELETE FROM record_groups WHERE id IN (SELECT id FROM record_groups ORDER BY id LIMIT ?3) "
      "AND last_at < ?1 RETURNING count;",
      "DELETE FROM alarm_events WHERE id IN (SELECT id FROM alarm_events e WHERE at < ?1 AND "
      "NOT (active = 1 AND id = (SELECT max(id) FROM alarm_events l WHERE l.data_id = "
      "e.data_id AND l.alarm_id = e.alarm_id AND l.name = e.name)) ORDER BY id LIMIT ?2);"};
  int code = SQLITE_OK;
  std::string why;
  int deleted = 0;
  {
    MutexLock lock(db_mutex_);
    auto failed = [&]() REQUIRES(db_mutex_) {
      code = sqlite3_errcode(db_);
      why = std::string("cannot delete old rows: ") + sqlite3_errmsg(db_);
      return false;
    };
    bool ok =
        sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK || failed();
    whole_records_.Begin();
    if (ok) ok = StandAlone(cutoff) || failed();
    int records = 0;
    for (std::size_t i = 0; i < std::size(kDeletes); ++i) {
      if (!ok) break;
      SqliteStatement s(db_, kDeletes[i]);
      ok = s.Ok() || failed();
      if (!ok) break;
      sqlite3_bind_int64(s.get(), 1, cutoff);
      sqlite3_bind_int(s.get(), 2, kPruneBatch);
      if (i == 1) sqlite3_bind_int(s.get(), 3, groups);
      int rc;
      int rows = 0;
      while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        ++rows;
        if (i == 0) {
          whole_records_.Add(static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0)), -1);
        }
        if (i < 2) records += i == 0 ? 1 : sqlite3_column_int(s.get(), 0);
      }
      ok = rc == SQLITE_DONE || failed();
      if (ok) deleted = std::max(deleted, i < 2 ? records : rows);
    }
    if (ok) ok = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK || failed();
    // A base may be gone with the last rows stored against it: the next
    // record of its unit starts a new one.
    if (records > 0) bases_.clear();
    if (ok) {
      whole_records_.Commit();
    } else {
      whole_records_.Rollback();
      if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  }
  if (code == SQLITE_OK) return deleted;
  if (Damaged(code)) {
    StopStoring("history file " + path_ + " is damaged (" + why + ")");
  } else {
    Say("history file " + path_ + ": " + why + "; tried again later");
  }
  return -1;
}

bool HistoryStore::StandAlone(std::int64_t cutoff) {
  // The waiting rows to keep that are stored against a base old enough to
  // go (a unit silent since, or a clock set back): each is packed on its own
  // instead, so the base goes once the old rows stored against it have.
  SqliteStatement s(db_,
                    "SELECT d.id, d.record, b.record, b.packed FROM records d JOIN records b ON "
                    "b.id = d.base WHERE d.packed = 2 AND d.stored_at >= ?1 AND b.id IN (SELECT "
                    "id FROM records ORDER BY id LIMIT ?2) AND b.stored_at < ?1;");
  SqliteStatement update(db_,
                         "UPDATE records SET record = ?, packed = 1, base = NULL WHERE id = ?;");
  if (!s.Ok() || !update.Ok()) return false;
  sqlite3_bind_int64(s.get(), 1, cutoff);
  sqlite3_bind_int(s.get(), 2, kPruneBatch);
  struct Rewrite {
    std::int64_t id;
    std::vector<unsigned char> body;
  };
  std::vector<Rewrite> rewrites;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto blob = [&](int column) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), column));
      return std::vector<unsigned char>(p, p + sqlite3_column_bytes(s.get(), column));
    };
    std::vector<unsigned char> base = blob(2);
    std::vector<unsigned char> record;
    const std::vector<unsigned char> difference = blob(1);
    if (sqlite3_column_int(s.get(), 3) == 1) {
      std::vector<unsigned char> packed = std::move(base);
      if (!record_group::DecodeOne(packed.data(), packed.size(), nullptr, base).empty()) continue;
    }
    // A row that cannot be read is left as it is: it is lost with its base.
    if (!record_group::DecodeOne(difference.data(), difference.size(), &base, record).empty()) {
      continue;
    }
    Rewrite r{sqlite3_column_int64(s.get(), 0), {}};
    if (!record_group::EncodeOne(record, nullptr, r.body).empty()) continue;
    rewrites.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return false;
  for (const Rewrite& r : rewrites) {
    sqlite3_reset(update.get());
    sqlite3_bind_blob(update.get(), 1, r.body.data(), static_cast<int>(r.body.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(update.get(), 2, r.id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) return false;
  }
  if (!rewrites.empty()) bases_.clear();
  return true;
}

void HistoryStore::SetMaxPageCount(std::int64_t pages) {
  MutexLock lock(db_mutex_);
  const std::string sql =
      "PRAGMA max_page_count = " + std::to_string(pages > 0 ? pages : 4294967294LL) + ";";
  Execute(sql.c_str());
}

void HistoryStore::ReadFailed(std::string* error, std::string why) const {
  if (error != nullptr) {
    *error = std::move(why);
  } else {
    Say(why);
  }
}

const char* HistoryStore::EventColumns() const {
  return has_details_ ? "data_id, alarm_id, name, active, at, value, message, runner"
                      : "data_id, alarm_id, name, active, at, '', '', 0";
}

namespace {

// Both record tables as of one moment, though another connection moves
// records from one to the other meanwhile.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    began_ = sqlite3_get_autocommit(db_) != 0 &&
             sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() {
    if (began_) sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool began_ = false;
};

// Steps through every row of `s`; returns whether it ended well.
template <typename Row>
bool EachRow(sqlite3_stmt* s, Row&& row) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
  return rc == SQLITE_DONE;
}

}  // namespace

std::optional<HistoryStore::StoredRecord> HistoryStore::NewestRecord(std::uint32_t data_id,
                                                                     std::int64_t not_before,
                                                                     std::int64_t not_after,
                                                                     std::string* error) {
  std::optional<RecordReader::Record> newest;
  std::int64_t future = 0;
  std::int64_t latest = 0;
  {
    MutexLock lock(db_mutex_);
    if (!reader_) {
      ReadFailed(error, "history file " + path_ + " is not open");
      return std::nullopt;
    }
    ReadTransaction snapshot(db_);
    if (std::string why = reader_->Newest(data_id, not_before, not_after, newest, future, latest);
        !why.empty()) {
      ReadFailed(error, why);
      return std::nullopt;
    }
  }
  if (future > 0) {
    Say("history file " + path_ + ": data id " + std::to_string(data_id) + ": " +
        std::to_string(future) + " record" + (future == 1 ? " is" : "s are") +
        " stamped later than now (up to " + std::to_string(latest - not_after) +
        " s ahead; was the clock set back?): not taken for the data cache");
  }
  if (!newest) return std::nullopt;
  return StoredRecord{newest->data_id, newest->stored_at, std::move(newest->record)};
}

std::vector<HistoryStore::StoredRecord> HistoryStore::LastRecords(
    std::optional<std::uint32_t> data_id, int count, std::string* error) {
  std::vector<RecordReader::Record> records;
  std::vector<StoredRecord> out;
  MutexLock lock(db_mutex_);
  if (!reader_) {
    ReadFailed(error, "history file " + path_ + " is not open");
    return out;
  }
  ReadTransaction snapshot(db_);
  if (std::string why = reader_->Last(data_id, count, records); !why.empty()) {
    ReadFailed(error, why);
    return out;
  }
  out.reserve(records.size());
  for (RecordReader::Record& r : records) {
    out.push_back(StoredRecord{r.data_id, r.stored_at, std::move(r.record)});
  }
  return out;
}

std::vector<HistoryStore::AlarmEvent> HistoryStore::ActiveAlarms(std::string* error) {
  MutexLock lock(db_mutex_);
  // The last event of each alarm decides whether it is active.
  const std::string sql = std::string("SELECT ") + EventColumns() +
                          " FROM alarm_events e WHERE id = (SELECT max(id) FROM alarm_events l "
                          "WHERE l.data_id = e.data_id AND l.alarm_id = e.alarm_id AND l.name = "
                          "e.name) AND active = 1 ORDER BY at, id;";
  SqliteStatement s(db_, sql.c_str());
  std::vector<AlarmEvent> out;
  if (!s.Ok()) {
    ReadFailed(error, Error("cannot read alarm events"));
    return out;
  }
  if (!EachRow(s.get(), [&](sqlite3_stmt* row) { out.push_back(ReadEvent(row)); })) {
    ReadFailed(error, Error("cannot read alarm events"));
  }
  return out;
}

std::vector<HistoryStore::AlarmEvent> HistoryStore::RecentEvents(int count, std::string* error) {
  MutexLock lock(db_mutex_);
  const std::string sql =
      std::string("SELECT ") + EventColumns() +
      " FROM (SELECT * FROM alarm_events ORDER BY id DESC LIMIT ?) ORDER BY id;";
  SqliteStatement s(db_, sql.c_str());
  std::vector<AlarmEvent> out;
  if (!s.Ok()) {
    ReadFailed(error, Error("cannot read alarm events"));
    return out;
  }
  sqlite3_bind_int(s.get(), 1, count);
  if (!EachRow(s.get(), [&](sqlite3_stmt* row) { out.push_back(ReadEvent(row)); })) {
    ReadFailed(error, Error("cannot read alarm events"));
  }
  return out;
}
