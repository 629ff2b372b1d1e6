#include "runner/store/sqlite_record_history.h"

#include <sqlite3.h>

#include <algorithm>

#include "runner/store/history_schema.h"
#include "runner/store/sqlite_statement.h"

namespace {

constexpr const char* kCount =
    "SELECT count(*) FROM records WHERE data_id = ?1 AND stored_at BETWEEN ?2 AND ?3";
// Row n (from 0) is taken when n * N / C reaches a new whole number, that is
// when (n * N) % C < N: n = ceil(k * C / N) for k = 0 .. N-1. The numbering
// reads only the index; records are read for the rows taken.
constexpr const char* kThinned =
    "SELECT r.stored_at, r.record FROM records r JOIN "
    "(SELECT id, row_number() OVER (ORDER BY stored_at, id) - 1 AS n FROM records "
    " WHERE data_id = ?1 AND stored_at BETWEEN ?2 AND ?3) t ON r.id = t.id "
    "WHERE (t.n * ?4) % ?5 < ?4 ORDER BY r.stored_at, r.id";

}  // namespace

SqliteRecordHistory::~SqliteRecordHistory() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string SqliteRecordHistory::OpenIfNeeded() {
  if (db_ != nullptr) return {};
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = "history file " + path_ + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return why;
  }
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
  if (!why.empty()) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return why;
}

std::string SqliteRecordHistory::RecordsBetween(std::uint32_t data_id, std::int64_t from,
                                                std::int64_t to, int max_count,
                                                std::vector<HistoryRecord>& out) {
  out.clear();
  if (max_count <= 0 || from > to) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::string why = OpenIfNeeded(); !why.empty()) return why;
  auto error = [this] { return "history file " + path_ + ": " + sqlite3_errmsg(db_); };

  SqliteStatement count(db_, kCount);
  if (!count.Ok()) return error();
  sqlite3_bind_int64(count.get(), 1, data_id);
  sqlite3_bind_int64(count.get(), 2, from);
  sqlite3_bind_int64(count.get(), 3, to);
  if (sqlite3_step(count.get()) != SQLITE_ROW) return error();
  const sqlite3_int64 rows = sqlite3_column_int64(count.get(), 0);
  if (rows == 0) return {};

  SqliteStatement thinned(db_, kThinned);
  if (!thinned.Ok()) return error();
  sqlite3_bind_int64(thinned.get(), 1, data_id);
  sqlite3_bind_int64(thinned.get(), 2, from);
  sqlite3_bind_int64(thinned.get(), 3, to);
  sqlite3_bind_int64(thinned.get(), 4, std::min<sqlite3_int64>(max_count, rows));
  sqlite3_bind_int64(thinned.get(), 5, rows);
  int rc;
  while ((rc = sqlite3_step(thinned.get())) == SQLITE_ROW) {
    HistoryRecord record;
    record.stored_at = sqlite3_column_int64(thinned.get(), 0);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(thinned.get(), 1));
    record.record.assign(blob, blob + sqlite3_column_bytes(thinned.get(), 1));
    out.push_back(std::move(record));
  }
  return rc == SQLITE_DONE ? std::string() : error();
}
