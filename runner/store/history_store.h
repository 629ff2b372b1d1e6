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
// Records are kept compactly (history_schema.h, record_group.h): a unit's
// records are written into `records`, each packed (the first waiting one on
// its own, the others against it), and, in the same transaction once the
// unit has kGroupRecords of them, moved into one compressed group. Every
// record comes back byte for byte. A file of version 3 is read as it is and
// gains the packing columns when opened for writing; one of version 2 is
// read as it is and,
// opened for writing, converted in the background a few groups per
// transaction, with a line at the start, one every kProgressEvery and one at
// the end (or at stop, saying how far it got: it goes on at the next open).
//
// Trouble is said, one whole line at a time, through the reporter (standard
// error by default): one line when storing starts to fail and one when it
// works again, with how many records and events could not be stored in
// between. Alarm events are not given up while the file cannot take them:
// they stay queued (up to kMaxQueuedEvents, oldest kept) and are written
// once it can. A file found damaged is written no more.
//
// The file's tables are those of history_schema.h, its schema version kept in
// `PRAGMA user_version` (kSchemaVersion); tables the file holds besides ours (other parts of the
// runner may keep theirs in the same file) are left alone. The page's trends read records over
// their own connection (SqliteRecordHistory).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/store/alarm_event.h"
#include "runner/store/history_schema.h"
#include "runner/store/record_group.h"
#include "runner/store/record_reader.h"
#include "runner/store/store_error.h"
#include "runner/store/waiting_counts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vedahost {

class HistoryStore {
 public:
  struct StoredRecord {
    std::uint32_t data_id = 0;
    std::int64_t stored_at = 0;  // calendar time, seconds since the epoch
    std::vector<unsigned char> record;
  };
  using AlarmEvent = vedahost::AlarmEvent;
  // One line about the file, without the program's prefix.
  using Reporter = std::function<void(const std::string& line)>;

  // The file's schema version (history_schema.h says what each one holds).
  static constexpr int kSchemaVersion = history_schema::kVersion;
  static constexpr std::chrono::milliseconds kBatchInterval{100};
  static constexpr std::size_t kBatchRecords = 100;
  static constexpr std::size_t kMaxQueuedRecords = 20000;
  static constexpr std::size_t kMaxQueuedEvents = 10000;
  static constexpr int kPruneBatch = 500;  // rows of each table per pruning transaction
  static constexpr int kGroupRecords = history_schema::kGroupRecords;
  // The write-ahead log's size at which it is copied back into the file.
  static constexpr std::int64_t kCheckpointBytes = 8 << 20;
  static constexpr std::chrono::milliseconds kCheckpointPause{60000};
  static constexpr int kConvertGroups = 16;  // groups made per converting transaction
  static constexpr std::chrono::seconds kProgressEvery{10};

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
  [[nodiscard]] std::string Open(const std::string& path, bool read_only = false)
      EXCLUDES(db_mutex_, queue_mutex_);

  // Records and events older than this many days are deleted, a small batch
  // at a time on the writer thread: records by whole groups (a group goes
  // once its newest record is that old, so no kept record loses the ones it
  // is stored against). 0 keeps everything. Default 30.
  void SetRetentionDays(int days) EXCLUDES(queue_mutex_);

  // The write-ahead log is copied back into the file (and both synced) at
  // kCheckpointBytes of log and at least this often, so that a power cut
  // loses at most what came since. Default kCheckpointPause; set before Open.
  void SetCheckpointPause(std::chrono::milliseconds pause) { checkpoint_pause_ = pause; }

  // Queue for the writer; these never wait on the file. Nothing is queued
  // by a read-only store or once the file was found damaged.
  void SaveRecord(std::uint32_t data_id, std::int64_t stored_at, const unsigned char* record,
                  std::size_t length) EXCLUDES(queue_mutex_);
  void SaveAlarmEvent(const AlarmEvent& event) EXCLUDES(queue_mutex_);
  // Waits until everything queued before the call has been written, or
  // could not be.
  void Flush() EXCLUDES(queue_mutex_);
  // False once the file was found damaged while running.
  bool Storing() const EXCLUDES(queue_mutex_);

  // Reads. On a read error each sets `*error` to why, or says it through
  // the reporter when `error` is null: an empty result is never a silent
  // failure. Without an error, `*error` is left alone.

  // The newest record of the unit stored in [not_before, not_after]. Records
  // stamped after `not_after` (a clock set back) are passed over with a line.
  // Reads the unit's newest rows and group only, whatever the file's size.
  std::optional<StoredRecord> NewestRecord(std::uint32_t data_id, std::int64_t not_before,
                                           std::int64_t not_after, std::string* error = nullptr)
      EXCLUDES(db_mutex_);
  // The last `count` records written, oldest first; of one unit, or of all
  // when `data_id` is empty. A damaged group is left out and said.
  std::vector<StoredRecord> LastRecords(std::optional<std::uint32_t> data_id, int count,
                                        std::string* error = nullptr) EXCLUDES(db_mutex_);
  // Alarms whose last event raised them (with that event's details), and the
  // last `count` events, oldest first.
  std::vector<AlarmEvent> ActiveAlarms(std::string* error = nullptr) EXCLUDES(db_mutex_);
  std::vector<AlarmEvent> RecentEvents(int count, std::string* error = nullptr) EXCLUDES(db_mutex_);

  // One pruning batch at `now`: deletes up to kPruneBatch records and
  // events older than the retention, keeping each alarm's last event. The
  // writer calls it on its own; returns the rows deleted, or -1 on failure.
  int PruneOnce(std::int64_t now) EXCLUDES(db_mutex_, queue_mutex_);
  // One converting transaction: up to kConvertGroups groups made of units
  // that hold kGroupRecords or more whole records. The writer calls it on its
  // own while there are such units; returns the records moved, or -1.
  int ConvertOnce() EXCLUDES(db_mutex_, queue_mutex_);

  // Caps the file at `pages` pages (`PRAGMA max_page_count`), as a full disk
  // would; 0 lifts the cap. For tests of a full disk.
  void SetMaxPageCount(std::int64_t pages) EXCLUDES(db_mutex_);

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

  StoreError Execute(const char* sql) REQUIRES(db_mutex_);  // a hint or a ROLLBACK may fail unheard
  std::string Error(const std::string& what) const REQUIRES(db_mutex_);
  // Error's text, of the kind the connection's last error code says.
  StoreError Failure(const std::string& what) const REQUIRES(db_mutex_);
  [[nodiscard]] StoreError CheckAndMigrate(bool read_only) REQUIRES(db_mutex_);
  [[nodiscard]] std::string PrepareWrites() REQUIRES(db_mutex_);
  // Under db_mutex_, in a transaction: moves the unit's oldest
  // kGroupRecords whole records into a group; empty text or why.
  [[nodiscard]] std::string MakeGroup(std::uint32_t data_id) REQUIRES(db_mutex_);
  // The unit's oldest `limit` rows of `records`, by time: their ids
  // appended to `rows`, their records to `entries` (a packed row that is
  // damaged is said and left out).
  [[nodiscard]] std::string ReadWhole(std::uint32_t data_id, int limit,
                                      std::vector<record_group::Entry>& entries,
                                      std::vector<std::int64_t>& rows) REQUIRES(db_mutex_);
  // Stores `entries` (if any) as one group and deletes `rows` of `records`.
  // Empty text or why.
  [[nodiscard]] std::string StoreGroup(std::uint32_t data_id,
                                       const std::vector<record_group::Entry>& entries,
                                       const std::vector<std::int64_t>& rows) REQUIRES(db_mutex_);
  // Under db_mutex_, in PruneOnce's transaction: the rows to keep that are
  // stored against a base about to be pruned are packed on their own.
  // False on a failure of SQLite.
  [[nodiscard]] bool StandAlone(std::int64_t cutoff) REQUIRES(db_mutex_);
  void SayProgress(bool at_end);
  // A passive checkpoint, on the writer thread.
  void Checkpoint() EXCLUDES(db_mutex_);
  void WriterLoop() EXCLUDES(db_mutex_, queue_mutex_);
  // Writes one batch in one transaction (the records are moved from); empty
  // text or the error.
  [[nodiscard]] std::string WriteBatch(std::vector<QueuedRecord>& records,
                                       const std::vector<AlarmEvent>& events, int& code)
      EXCLUDES(db_mutex_);
  void AfterWrite(const std::string& why, int code, std::size_t records,
                  std::vector<AlarmEvent>& events) EXCLUDES(queue_mutex_);
  void StopStoring(const std::string& why) EXCLUDES(queue_mutex_);
  bool Damaged(int code) const;
  void Say(const std::string& line) const;
  const char* EventColumns() const REQUIRES(db_mutex_);
  void ReadFailed(std::string* error, std::string why) const;

  Reporter reporter_;
  std::string path_;
  bool read_only_ = false;
  bool has_details_ GUARDED_BY(db_mutex_) = true;  // alarm events carry value, message and runner
  bool converting_ = false;                        // a file of version 2 is being converted

  // The connection, its prepared writes and everything done through it.
  mutable Mutex db_mutex_;
  sqlite3* db_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* insert_record_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* insert_event_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* oldest_records_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* insert_group_ GUARDED_BY(db_mutex_) = nullptr;
  sqlite3_stmt* delete_record_ GUARDED_BY(db_mutex_) = nullptr;
  std::unique_ptr<RecordReader> reader_ GUARDED_BY(db_mutex_);
  // Rows of each unit in `records` (waiting for their group), kept by the
  // writer.
  WaitingCounts whole_records_ GUARDED_BY(db_mutex_){kGroupRecords};
  // Each unit's first waiting row packed on its own, that the unit's later
  // waiting records are stored against; forgotten (a new one is started)
  // once it is grouped (or its batch rolls back), or whenever pruning or
  // converting changes rows.
  struct Base {
    std::int64_t id;
    std::vector<unsigned char> record;
  };
  std::map<std::uint32_t, Base> bases_ GUARDED_BY(db_mutex_);
  // How bases_ was before the batch being written changed it, oldest change
  // first: a batch rolled back puts it back.
  std::vector<std::pair<std::uint32_t, std::optional<Base>>> base_undo_ GUARDED_BY(db_mutex_);
  void ForgetBase(std::uint32_t data_id) REQUIRES(db_mutex_);  // noted in base_undo_
  void RestoreBases() REQUIRES(db_mutex_);
  // Converting a file of version 2: how many records were to be moved, and
  // how many are.
  std::int64_t convert_total_ = 0;
  std::int64_t converted_ = 0;
  std::chrono::steady_clock::time_point progress_said_{};

  // The queue between the unit threads and the writer.
  mutable Mutex queue_mutex_;
  CondVar wake_;
  CondVar written_;
  std::vector<QueuedRecord> records_ GUARDED_BY(queue_mutex_);
  std::deque<AlarmEvent> events_ GUARDED_BY(queue_mutex_);
  std::uint64_t queued_ GUARDED_BY(queue_mutex_) = 0;        // items ever queued
  std::uint64_t written_upto_ GUARDED_BY(queue_mutex_) = 0;  // items the writer has dealt with
  std::uint64_t records_overflowed_ GUARDED_BY(queue_mutex_) = 0;
  std::uint64_t events_overflowed_ GUARDED_BY(queue_mutex_) = 0;
  bool flush_wanted_ GUARDED_BY(queue_mutex_) = false;
  bool stop_ GUARDED_BY(queue_mutex_) = false;
  bool storing_ GUARDED_BY(queue_mutex_) = false;
  int retention_days_ GUARDED_BY(queue_mutex_) = 30;
  std::chrono::milliseconds checkpoint_pause_ = kCheckpointPause;  // the writer's only
  bool checkpoint_said_ = false;  // a failing checkpoint is said once
  std::thread writer_;

  // The writer thread's own.
  Trouble trouble_;
};

}  // namespace vedahost
