// Looking back: the newest and last records, the active alarms and the
// recent alarm events.
#include <sqlite3.h>

#include "runner/store/history_store.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

namespace {

// Answers queries on the history file: records through reader_, alarm events through SQL prepared
// for each call. The public methods hold db_mutex_ while they use the connection, and the record
// reads also open a ReadTransaction. Event queries take their column list from EventColumns and
// turn rows into events with ReadEvent, which goes by position, so the two must change together. A
// failure goes through ReadFailed, to the caller's string or to the reporter.
HistoryStore::AlarmEvent ReadEvent(sqlite3_stmt* stmt) {
  HistoryStore::AlarmEvent e;
  // Read as 64 bits, then narrowed: an id above 2147483647 does not fit the signed int of
  // sqlite3_column_int.
  e.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0));
  e.alarm_id = ColumnText(stmt, 1);
  e.name = ColumnText(stmt, 2);
  e.active = sqlite3_column_int(stmt, 3) != 0;
  e.at = sqlite3_column_int64(stmt, 4);
  e.value = ColumnText(stmt, 5);
  e.message = ColumnText(stmt, 6);
  e.runner = sqlite3_column_int(stmt, 7) != 0;
  return e;
}

}  // namespace

// Without an `error` string the caller cannot tell a failure from an empty result, so the text is
// reported instead.
void HistoryStore::ReadFailed(std::string* error, std::string why) const {
  if (error != nullptr) {
    *error = std::move(why);
  } else {
    Say(why);
  }
}

const char* HistoryStore::EventColumns() const {
  // A version 1 file opened read-only lacks the last three columns. Constants stand in for them,
  // so the positions stay the same and `runner` reads as false.
  return has_details_ ? "data_id, alarm_id, name, active, at, value, message, runner"
                      : "data_id, alarm_id, name, active, at, '', '', 0";
}

namespace {

// Both record tables as of one moment, though another connection moves
// records from one to the other meanwhile.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    // SQLite has no nested BEGIN: inside an open transaction this one starts nothing, and the
    // destructor then leaves the outer one open. A failed BEGIN is not reported; the reads go on
    // without a common moment.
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
  // Any other code means the rows stopped early, so those already handed over may not be all.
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
    // Declared after the lock, so it is destroyed first and its COMMIT still runs under db_mutex_.
    ReadTransaction snapshot(db_);
    if (std::string why = reader_->Newest(data_id, not_before, not_after, newest, future, latest);
        !why.empty()) {
      ReadFailed(error, why);
      return std::nullopt;
    }
  }
  // Said after the block has released db_mutex_, so the reporter does not hold up other users of
  // the connection. With not_after 1000 and latest 1060 the line says 60 s ahead.
  if (future > 0) {
    Say("history file " + path_ + ": data id " + std::to_string(data_id) + ": " +
        std::to_string(future) + " record" + (future == 1 ? " is" : "s are") +
        " stamped later than now (up to " + std::to_string(latest - not_after) +
        " s ahead; was the clock set back?): not taken for the data cache");
  }
  // No record found is not a failure: `error` is left untouched, unlike on the returns above.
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
  // An alarm is known by data_id, alarm_id and name together. If its events are id 4 (active) and
  // id 9 (not active), id 9 decides and the alarm is not listed.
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
    // The events read before the failure are still returned, so a caller must look at `error` and
    // not only at whether the list is empty.
    ReadFailed(error, Error("cannot read alarm events"));
  }
  return out;
}

std::vector<HistoryStore::AlarmEvent> HistoryStore::RecentEvents(int count, std::string* error) {
  MutexLock lock(db_mutex_);
  // The inner query takes the newest `count` events, the outer one puts them oldest first: of ids
  // 1 to 10, a count of 3 gives 8, 9, 10.
  const std::string sql =
      std::string("SELECT ") + EventColumns() +
      " FROM (SELECT * FROM alarm_events ORDER BY id DESC LIMIT ?) ORDER BY id;";
  SqliteStatement s(db_, sql.c_str());
  std::vector<AlarmEvent> out;
  if (!s.Ok()) {
    ReadFailed(error, Error("cannot read alarm events"));
    return out;
  }
  // SQLite takes a negative LIMIT as no limit, so a negative count returns the whole table.
  sqlite3_bind_int(s.get(), 1, count);
  if (!EachRow(s.get(), [&](sqlite3_stmt* row) { out.push_back(ReadEvent(row)); })) {
    ReadFailed(error, Error("cannot read alarm events"));
  }
  return out;
}

}  // namespace vedahost
