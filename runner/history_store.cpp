/*
 * Stores records and alarm events in one SQLite file through a single connection and reads them
 * back. Open must succeed first; after that each read or write takes mutex_, prepares a Statement,
 * binds its values and steps it. ReadRecord and ReadEvent pick columns by position, so the SELECT
 * lists must keep their order. Writes report a failure as text, while a failed read looks like
 * missing data. Error and Execute do not lock, because their callers already hold the mutex and it
 * is not recursive.
 */
#include "runner/history_store.h"

#include <sqlite3.h>

namespace {

// A prepared statement that finalizes itself.
class Statement {
 public:
  // A failed prepare leaves the pointer null, which Ok reports and sqlite3_finalize accepts. The
  // methods declare their Statement after the lock, so it is finalized while the mutex is still
  // held.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs at each writable open and leaves existing tables as they are. SQLite hands out `id` itself,
// normally above the highest in use, so the queries below take it as the order of arrival.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS records_by_unit ON records (data_id, stored_at);
CREATE TABLE IF NOT EXISTS alarm_events (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  alarm_id TEXT NOT NULL,
  name TEXT NOT NULL,
  active INTEGER NOT NULL,
  at INTEGER NOT NULL);
)";

HistoryStore::StoredRecord ReadRecord(sqlite3_stmt* stmt) {
  HistoryStore::StoredRecord r;
  r.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0));
  r.stored_at = sqlite3_column_int64(stmt, 1);
  // The pointer belongs to the statement and lasts only until its next step, so the bytes are
  // copied. An empty blob has length 0 and gives an empty record.
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 2));
  r.record.assign(blob, blob + sqlite3_column_bytes(stmt, 2));
  return r;
}

HistoryStore::AlarmEvent ReadEvent(sqlite3_stmt* stmt) {
  HistoryStore::AlarmEvent e;
  e.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0));
  e.alarm_id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  e.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
  e.active = sqlite3_column_int(stmt, 3) != 0;
  e.at = sqlite3_column_int64(stmt, 4);
  return e;
}

}  // namespace

HistoryStore::~HistoryStore() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string HistoryStore::Error(const std::string& what) const {
  return "history file " + path_ + ": " + what + ": " +
         (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
}

std::string HistoryStore::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return "history file " + path_ + ": " + why;
}

std::string HistoryStore::Open(const std::string& path, bool read_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails. Error needs it for the reason, so the
    // close comes after, and db_ goes back to null for the destructor.
    std::string why = Error("cannot open");
    sqlite3_close(db_);
    db_ = nullptr;
    return why;
  }
  // Another connection's lock is waited for up to 5000 ms, that is 5 seconds, before a call fails
  // as busy.
  sqlite3_busy_timeout(db_, 5000);
  if (read_only) {
    // Reading tells a file that is not a database or not one of ours.
    return Execute("SELECT count(*) FROM records; SELECT count(*) FROM alarm_events;");
  }
  if (std::string why = Execute("PRAGMA journal_mode=WAL;"); !why.empty()) return why;
  // In WAL mode NORMAL leaves out the sync at each commit: a power loss may cost the latest
  // commits but does not corrupt the file.
  if (std::string why = Execute("PRAGMA synchronous=NORMAL;"); !why.empty()) return why;
  return Execute(kSchema);
}

std::string HistoryStore::SaveRecord(std::uint32_t data_id, std::int64_t stored_at,
                                     const unsigned char* record, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "INSERT INTO records (data_id, stored_at, record) VALUES (?, ?, ?);");
  if (!s.Ok()) return Error("cannot store a record");
  sqlite3_bind_int64(s.get(), 1, data_id);
  sqlite3_bind_int64(s.get(), 2, stored_at);
  sqlite3_bind_blob(s.get(), 3, record, static_cast<int>(length), SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return Error("cannot store a record");
  return {};
}

std::string HistoryStore::SaveAlarmEvent(const AlarmEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_,
              "INSERT INTO alarm_events (data_id, alarm_id, name, active, at) "
              "VALUES (?, ?, ?, ?, ?);");
  if (!s.Ok()) return Error("cannot store an alarm event");
  sqlite3_bind_int64(s.get(), 1, event.data_id);
  sqlite3_bind_text(s.get(), 2, event.alarm_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 3, event.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s.get(), 4, event.active ? 1 : 0);
  sqlite3_bind_int64(s.get(), 5, event.at);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return Error("cannot store an alarm event");
  return {};
}

std::optional<HistoryStore::StoredRecord> HistoryStore::NewestRecord(std::uint32_t data_id,
                                                                     std::int64_t not_before) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Equal times are settled by the higher id: of two records stored at 100, the later insert wins.
  Statement s(db_,
              "SELECT data_id, stored_at, record FROM records WHERE data_id = ? AND "
              "stored_at >= ? ORDER BY stored_at DESC, id DESC LIMIT 1;");
  if (!s.Ok()) return std::nullopt;
  sqlite3_bind_int64(s.get(), 1, data_id);
  sqlite3_bind_int64(s.get(), 2, not_before);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return ReadRecord(s.get());
}

std::vector<HistoryStore::StoredRecord> HistoryStore::LastRecords(
    std::optional<std::uint32_t> data_id, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The inner query picks the newest rows and the outer one turns them round: of ids 1 to 5 with a
  // count of 2 it takes 5 and 4 and returns 4, 5.
  Statement s(db_,
              "SELECT data_id, stored_at, record FROM (SELECT id, data_id, stored_at, record "
              "FROM records WHERE ?1 IS NULL OR data_id = ?1 ORDER BY id DESC LIMIT ?2) "
              "ORDER BY id;");
  std::vector<StoredRecord> out;
  if (!s.Ok()) return out;
  // Left unbound, ?1 is NULL and the unit filter lets each row through.
  if (data_id) sqlite3_bind_int64(s.get(), 1, *data_id);
  sqlite3_bind_int(s.get(), 2, count);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(ReadRecord(s.get()));
  return out;
}

// Unit, id and name together identify an alarm, since many alarms can share one id. The test for
// active = 1 stands outside the subquery: if event 1 raises an alarm and event 2 clears it, row 2
// is the last and the alarm is left out.
std::vector<HistoryStore::AlarmEvent> HistoryStore::ActiveAlarms() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last event of each alarm decides whether it is active.
  Statement s(db_,
              "SELECT data_id, alarm_id, name, active, at FROM alarm_events e WHERE id = "
              "(SELECT max(id) FROM alarm_events l WHERE l.data_id = e.data_id AND "
              "l.alarm_id = e.alarm_id AND l.name = e.name) AND active = 1 ORDER BY at, id;");
  std::vector<AlarmEvent> out;
  if (!s.Ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(ReadEvent(s.get()));
  return out;
}

std::vector<HistoryStore::AlarmEvent> HistoryStore::RecentEvents(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The inner SELECT * keeps `id` available for the outer sort, which restores the order of
  // arrival.
  Statement s(db_,
              "SELECT data_id, alarm_id, name, active, at FROM (SELECT * FROM alarm_events "
              "ORDER BY id DESC LIMIT ?) ORDER BY id;");
  std::vector<AlarmEvent> out;
  if (!s.Ok()) return out;
  sqlite3_bind_int(s.get(), 1, count);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(ReadEvent(s.get()));
  return out;
}
