// The runner's SQLite file: every stored record, the alarm events and the
// alarms active now. Safe to share between unit threads.
//
// Writes never touch the file on the caller's thread: records and events go
// into a queue that one writer thread empties, all that has come in over a
// batch interval (kBatchInterval, or kBatchRecords records if sooner) in one
// transaction. The file is kept in WAL mode, so a crash of the runner (even
// SIGKILL) loses at most what was queued in the last batch interval; a clean
// stop writes everything.
//
// Trouble is said, one whole line at a time, through the reporter (standard
// error by default): one line when storing starts to fail and one when it
// works again, with how many records and events could not be stored in
// between. Alarm events are not given up while the file cannot take them:
// they stay queued (up to kMaxQueuedEvents, oldest kept) and are written
// once it can. A file found damaged is written no more.
//
// The file's tables are those of history_schema.h, its schema version kept in
// `PRAGMA user_version` (kSchemaVersion); tables the file holds besides ours (other parts of the runner may keep
// theirs in the same file) are left alone. The page's trends read records
// over their own connection (SqliteRecordHistory).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/store/history_schema.h"

struct sqlite3;
struct sqlite3_stmt;

class HistoryStore {
 public:
  struct StoredRecord {
    std::uint32_t data_id = 0;
    std::int64_t stored_at = 0;  // calendar time, seconds since the epoch
    std::vector<unsigned char> record;
  };
  struct AlarmEvent {
    std::uint32_t data_id = 0;
    std::string alarm_id;
    std::string name;  // with data_id and alarm_id: the alarm's identity (signal name for
                       // threshold alarms)
    bool active = false;
    std::int64_t at = 0;  // calendar seconds
    std::string value;    // threshold alarms: the value text; empty otherwise
    std::string message;  // threshold alarms: the message; empty otherwise
    bool runner = false;  // the runner's own alarm (communication), not one of the unit's
  };
  // One line about the file, without the program's prefix.
  using Reporter = std::function<void(const std::string& line)>;

  // The file's schema version (history_schema.h says what each one holds).
  static constexpr int kSchemaVersion = history_schema::kVersion;
  static constexpr std::chrono::milliseconds kBatchInterval{100};
  static constexpr std::size_t kBatchRecords = 100;
  static constexpr std::size_t kMaxQueuedRecords = 20000;
  static constexpr std::size_t kMaxQueuedEvents = 10000;
  static constexpr int kPruneBatch = 500;  // rows of each table per pruning transaction

  HistoryStore();  // reports on standard error
  explicit HistoryStore(Reporter reporter);
  // Writes everything still queued, then closes the file.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens (creating if need be) the file, checks it (`PRAGMA quick_check`)
  // and its schema version, migrates an older schema and starts the writer.
  // `read_only` opens an existing file for looking back only: no writer, no
  // migration. Returns an empty text or why the file cannot serve, naming it.
  std::string Open(const std::string& path, bool read_only = false);

  // Records and events older than this many days are deleted, a small batch
  // at a time on the writer thread. 0 keeps everything. Default 30.
  void SetRetentionDays(int days);

  // Queue for the writer; these never wait on the file. Nothing is queued
  // by a read-only store or once the file was found damaged.
  void SaveRecord(std::uint32_t data_id, std::int64_t stored_at, const unsigned char* record,
                  std::size_t length);
  void SaveAlarmEvent(const AlarmEvent& event);
  // Waits until everything queued before the call has been written, or
  // could not be.
  void Flush();
  // False once the file was found damaged while running.
  bool Storing() const;

  // Reads. On a read error each sets `*error` to why, or says it through
  // the reporter when `error` is null: an empty result is never a silent
  // failure. Without an error, `*error` is left alone.

  // The newest record of the unit stored in [not_before, not_after]. Records
  // stamped after `not_after` (a clock set back) are passed over with a line.
  std::optional<StoredRecord> NewestRecord(std::uint32_t data_id, std::int64_t not_before,
                                           std::int64_t not_after, std::string* error = nullptr);
  // The last `count` records, oldest first; of one unit, or of all when
  // `data_id` is empty.
  std::vector<StoredRecord> LastRecords(std::optional<std::uint32_t> data_id, int count,
                                        std::string* error = nullptr);
  // Alarms whose last event raised them (with that event's details), and the
  // last `count` events, oldest first.
  std::vector<AlarmEvent> ActiveAlarms(std::string* error = nullptr);
  std::vector<AlarmEvent> RecentEvents(int count, std::string* error = nullptr);

  // One pruning batch at `now`: deletes up to kPruneBatch records and
  // events older than the retention, keeping each alarm's last event. The
  // writer calls it on its own; returns the rows deleted, or -1 on failure.
  int PruneOnce(std::int64_t now);

  // Caps the file at `pages` pages (`PRAGMA max_page_count`), as a full disk
  // would; 0 lifts the cap. For tests of a full disk.
  void SetMaxPageCount(std::int64_t pages);

  const std::string& Path() const { return path_; }

 private:
  struct QueuedRecord {
    std::uint32_t data_id;
    std::int64_t stored_at;
    std::vector<unsigned char> record;
  };
  // How the writer fares, for the trouble lines.
  struct Trouble {
    bool failing = false;
    std::string kind;  // the error text of the trouble now
    std::uint64_t records_lost = 0;
    std::uint64_t events_dropped = 0;
    bool overflow_said = false;
  };

  std::string Execute(const char* sql);
  std::string Error(const std::string& what) const;
  std::string CheckAndMigrate(bool read_only);
  std::string PrepareWrites();
  void WriterLoop();
  // Writes one batch in one transaction; empty text or the error.
  std::string WriteBatch(const std::vector<QueuedRecord>& records,
                         const std::vector<AlarmEvent>& events, int& code);
  void AfterWrite(const std::string& why, int code, std::size_t records,
                  std::vector<AlarmEvent>& events);
  void StopStoring(const std::string& why);
  bool Damaged(int code) const;
  void Say(const std::string& line) const;
  const char* EventColumns() const;
  void ReadFailed(std::string* error, std::string why) const;

  Reporter reporter_;
  std::string path_;
  bool read_only_ = false;
  bool has_details_ = true;  // alarm events carry value, message and runner

  // The connection, its prepared writes and everything done through it.
  mutable std::mutex db_mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_record_ = nullptr;
  sqlite3_stmt* insert_event_ = nullptr;

  // The queue between the unit threads and the writer.
  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<QueuedRecord> records_;
  std::deque<AlarmEvent> events_;
  std::uint64_t queued_ = 0;        // items ever queued
  std::uint64_t written_upto_ = 0;  // items the writer has dealt with
  std::uint64_t records_overflowed_ = 0;
  std::uint64_t events_overflowed_ = 0;
  bool flush_wanted_ = false;
  bool stop_ = false;
  bool storing_ = false;
  int retention_days_ = 30;
  std::thread writer_;

  // The writer thread's own.
  Trouble trouble_;
};
