// The queue between the unit threads and the writer thread, and the
// writer: its batches, what it says when storing fails, the checkpoint.
#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "runner/store/history_store.h"
#include "runner/store/record_group.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

namespace {

// While storing fails, a new attempt is made this often, not every batch.
constexpr std::chrono::seconds kRetryPause(1);
// Pruning starts a little after the start and looks again this often once
// it has caught up.
constexpr std::chrono::seconds kFirstPrune(1);
constexpr std::chrono::seconds kPrunePause(60);

}  // namespace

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

}  // namespace vedahost
