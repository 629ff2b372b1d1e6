/*
 * Answers range queries for one unit's records from a history file that is opened on the first
 * query that needs it. RecordsBetween takes the lock, has OpenIfNeeded check the schema version
 * and attach the reader, then lets the reader thin the range inside one transaction. The
 * connection is kept for later queries; when opening fails db_ is null again, so the next query
 * tries anew.
 */
#include "runner/store/sqlite_record_history.h"

#include <sqlite3.h>

#include <iostream>

#include "runner/store/history_schema.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

SqliteRecordHistory::SqliteRecordHistory(std::string path)
    : SqliteRecordHistory(std::move(path), [](const std::string& line) {
        std::cerr << "vedahost: " + line + "\n" << std::flush;  // one write: lines never mix
      }) {}

SqliteRecordHistory::SqliteRecordHistory(std::string path, RecordReader::Reporter reporter)
    : path_(path), reader_(std::move(path), std::move(reporter)) {}

SqliteRecordHistory::~SqliteRecordHistory() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string SqliteRecordHistory::OpenIfNeeded() {
  if (db_ != nullptr) return {};
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails: the message is read from it
    // first, and it still has to be closed.
    std::string why = "history file " + path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return why;
  }
  // Milliseconds: a statement that meets a lock retries for up to about two seconds before it
  // fails as busy.
  sqlite3_busy_timeout(db_, 2000);
  SqliteStatement version(db_, "PRAGMA user_version;");
  std::string why;
  if (!version.Ok() || sqlite3_step(version.get()) != SQLITE_ROW) {
    why = "history file " + path_ + ": cannot read the version: " + sqlite3_errmsg(db_);
  } else if (const int v = sqlite3_column_int(version.get(), 0); v > history_schema::kVersion) {
    why = "history file " + path_ + " was written by a newer vedahost (schema version " +
          std::to_string(v) + ", this one knows up to " + std::to_string(history_schema::kVersion) +
          ")";
  }
  // Runs only once the version is accepted; an older version gets this far too, and the reader
  // decides.
  if (why.empty()) why = reader_.Attach(db_);
  if (!why.empty()) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return why;
}

std::string SqliteRecordHistory::RecordsBetween(std::uint32_t data_id, std::int64_t from,
                                                std::int64_t to, int max_count,
                                                std::vector<HistoryRecord>& out) {
  // Cleared before any return, so a refused range or a failure never leaves an earlier query's
  // records in `out`.
  out.clear();
  if (max_count <= 0 || from > to) return {};
  MutexLock lock(mutex_);
  if (std::string why = OpenIfNeeded(); !why.empty()) return why;
  // One read transaction: both tables as of one moment.
  if (sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return "history file " + path_ + ": " + sqlite3_errmsg(db_);
  }
  std::vector<RecordReader::Record> records;
  std::string why = reader_.Thinned(data_id, from, to, max_count, records);
  // Ends the transaction even when the reader failed; left open, it would make the next query's
  // BEGIN fail.
  sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
  if (!why.empty()) return why;
  out.reserve(records.size());
  for (RecordReader::Record& r : records) {
    out.push_back(HistoryRecord{r.stored_at, std::move(r.record)});
  }
  return {};
}

}  // namespace vedahost
