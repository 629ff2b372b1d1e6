// Opening the history file: its check, its migration and the writes prepared.
#include "runner/store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <iostream>

#include "runner/store/history_schema.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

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
  // The low byte is the primary code; extended codes carry detail above it. For example 267 & 0xff
  // is 11, SQLITE_CORRUPT.
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Must be called before any further call on the connection, since SQLite keeps only the latest
// error there.
std::string HistoryStore::Error(const std::string& what) const {
  const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
  if (db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_CORRUPT) {
    return "history file " + path_ + " is damaged (" + why + ")";
  }
  return "history file " + path_ + ": " + what + ": " + why;
}

StoreError HistoryStore::Failure(const std::string& what) const {
  const bool damaged = db_ != nullptr && Damaged(sqlite3_errcode(db_));
  return {damaged ? StoreError::Kind::kDamaged : StoreError::Kind::kFailed, Error(what)};
}

StoreError HistoryStore::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  const int code = sqlite3_errcode(db_);
  const StoreError::Kind kind =
      Damaged(code) ? StoreError::Kind::kDamaged : StoreError::Kind::kFailed;
  if ((code & 0xff) == SQLITE_CORRUPT) {
    return {kind, "history file " + path_ + " is damaged (" + why + ")"};
  }
  return {kind, "history file " + path_ + ": " + why};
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
  const StoreError check = CheckAndMigrate(read_only);
  std::string why = check.text;
  if (check.Damaged() && !read_only) {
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

StoreError HistoryStore::CheckAndMigrate(bool read_only) {
  {
    // A quick look at every page: a damaged file is said at once, not met
    // later as records that are silently missing.
    SqliteStatement check(db_, "PRAGMA quick_check(1);");
    if (!check.Ok()) return Failure("cannot check");
    const int rc = sqlite3_step(check.get());
    if (rc != SQLITE_ROW) return Failure("cannot check");
    std::string verdict = ColumnText(check.get(), 0);
    for (char& c : verdict) c = c == '\n' ? ' ' : c;  // one line
    if (verdict != "ok") {
      return {StoreError::Kind::kDamaged,
              "history file " + path_ + " is damaged (" + verdict + ")"};
    }
  }
  int version = 0;
  bool has_records = false;
  bool has_events = false;
  {
    SqliteStatement s(db_, "PRAGMA user_version;");
    if (!s.Ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Failure("cannot read the version");
    version = sqlite3_column_int(s.get(), 0);
    SqliteStatement tables(db_,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                           "name IN ('records', 'alarm_events');");
    if (!tables.Ok()) return Failure("cannot read the tables");
    int rc;
    while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
      (ColumnText(tables.get(), 0) == "records" ? has_records : has_events) = true;
    }
    if (rc != SQLITE_DONE) return Failure("cannot read the tables");
  }
  if (version > kSchemaVersion) {
    return {StoreError::Kind::kFailed,
            "history file " + path_ + " was written by a newer vedahost (schema version " +
                std::to_string(version) + ", this one knows up to " +
                std::to_string(kSchemaVersion) + "): use that vedahost, or another --history file"};
  }
  if (read_only) {
    if (!has_records || !has_events) {
      return {StoreError::Kind::kFailed,
              "history file " + path_ + " holds no vedahost history (no records or alarm events)"};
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
  if (StoreError why = Execute("PRAGMA journal_mode=WAL;"); !why.Ok()) return why;
  if (StoreError why = Execute("PRAGMA synchronous=NORMAL;"); !why.Ok()) return why;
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
      if (StoreError why = Execute(("PRAGMA wal_autocheckpoint = " + pages + ";").c_str());
          !why.Ok()) {
        return why;
      }
    }
  }
  // Files from before the version was kept say 0: they are version 1.
  if (StoreError why = Execute("BEGIN IMMEDIATE;"); !why.Ok()) return why;
  converting_ = version < 3 && has_records;
  StoreError why;
  if (version < 2 && has_events) why = Execute(history_schema::kDetailsColumns);
  if (why.Ok() && version < 4 && has_records) why = Execute(history_schema::kPackedColumns);
  if (why.Ok()) why = Execute(history_schema::kTables);
  if (why.Ok() && version != kSchemaVersion) {
    why = Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
  }
  if (why.Ok()) why = Execute("COMMIT;");
  if (!why.Ok() && sqlite3_get_autocommit(db_) == 0) Execute("ROLLBACK;");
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

void HistoryStore::SetMaxPageCount(std::int64_t pages) {
  MutexLock lock(db_mutex_);
  const std::string sql =
      "PRAGMA max_page_count = " + std::to_string(pages > 0 ? pages : 4294967294LL) + ";";
  Execute(sql.c_str());
}

}  // namespace vedahost
