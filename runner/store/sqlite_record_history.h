// The history query the page's trends run: stored records of one unit over a
// time range, thinned, read from the runner's SQLite history file over a
// connection of its own, read-only, so that the page never waits on the lock
// of the store the writer thread writes through. The file's tables are those
// of history_schema.h, read through RecordReader in one read transaction (the
// writer moving records into a group meanwhile changes nothing seen); a file
// of a newer schema is refused with why. A damaged record group is left out
// and said once through the reporter (standard error by default).
//
// "Thinned to N points", exactly: the C records of the unit stored in
// [from, to] are numbered 0 .. C-1 in the order they were stored in time
// (stored_at, then the order they were written). When C <= N all C come back.
// Otherwise exactly N come back: for k = 0 .. N-1, record ceil(k * C / N),
// so the first record of the range is always among them and any two taken
// records are floor(C / N) or ceil(C / N) apart. Always oldest first.
//
// Safe to share between threads (one query at a time on the connection).
#pragma once

#include <string>

#include "runner/base/mutex.h"
#include "runner/store/record_history.h"
#include "runner/store/record_reader.h"

struct sqlite3;

namespace vedahost {

class SqliteRecordHistory : public RecordHistory {
 public:
  explicit SqliteRecordHistory(std::string path);
  SqliteRecordHistory(std::string path, RecordReader::Reporter reporter);
  ~SqliteRecordHistory() override;
  SqliteRecordHistory(const SqliteRecordHistory&) = delete;
  SqliteRecordHistory& operator=(const SqliteRecordHistory&) = delete;

  // The records of `data_id` in [from, to] thinned to `max_count` points as
  // above (none when `max_count` <= 0 or `from` > `to`). Returns an empty
  // text or why not, naming the file.
  [[nodiscard]] std::string RecordsBetween(std::uint32_t data_id, std::int64_t from,
                                           std::int64_t to, int max_count,
                                           std::vector<HistoryRecord>& out)
      EXCLUDES(mutex_) override;

 private:
  [[nodiscard]] std::string OpenIfNeeded() REQUIRES(mutex_);

  std::string path_;
  Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  RecordReader reader_ GUARDED_BY(mutex_);
};

}  // namespace vedahost
