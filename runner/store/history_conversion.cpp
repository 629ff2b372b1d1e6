// Converting a file of version 2 a few groups per transaction, with lines
// on how far it got.
#include <sqlite3.h>

#include <algorithm>

#include "runner/store/history_store.h"

namespace vedahost {

// Moves full groups' worth of waiting rows, at most kConvertGroups groups a call, into record
// groups within one transaction, then reports the progress. ConvertOnce picks units by the counts
// in whole_records_, calls MakeGroup for them and commits or undoes the database and the counts
// together. It returns the records moved, 0 when no unit has enough, or -1 on failure. SayProgress
// speaks only while converting_ is set.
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
      // A unit is listed once per full group: 300 rows at 128 a group list it twice and leave 44
      // waiting. The second MakeGroup finds the next rows, as the first has deleted its own.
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
      // Read before the ROLLBACK, which would replace the error code that decides below between
      // stopping and trying again.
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
    // Later calls return at once, so the closing line is said once, while ConvertOnce can go on
    // grouping new rows.
    converting_ = false;
  } else if (at_end) {
    Say("history file " + path_ + ": converting stopped at " + figures +
        "; it goes on when the file is next opened for writing");
  } else {
    Say("history file " + path_ + ": converting: " + figures + " done");
  }
}

}  // namespace vedahost
