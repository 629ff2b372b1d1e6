// The runner's SQLite file: every stored record, the alarm events and the
// alarms active now. Safe to share between unit threads.
//
// The file is kept in WAL mode and every write is its own transaction, so a
// crash of the runner loses nothing that was stored before it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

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
    std::string name;
    bool active = false;
    std::int64_t at = 0;
  };

  HistoryStore() = default;
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens (creating if need be) the file and its tables. `read_only` opens an
  // existing file for looking back only. Returns an empty text or why not.
  std::string Open(const std::string& path, bool read_only = false);

  // Each returns an empty text or why the write failed.
  std::string SaveRecord(std::uint32_t data_id, std::int64_t stored_at, const unsigned char* record,
                         std::size_t length);
  std::string SaveAlarmEvent(const AlarmEvent& event);

  // The newest record of the unit stored at or after `not_before`.
  std::optional<StoredRecord> NewestRecord(std::uint32_t data_id, std::int64_t not_before);
  // The last `count` records, oldest first; of one unit, or of all when
  // `data_id` is empty.
  std::vector<StoredRecord> LastRecords(std::optional<std::uint32_t> data_id, int count);
  // Alarms whose last event raised them, and the last `count` events.
  std::vector<AlarmEvent> ActiveAlarms();
  std::vector<AlarmEvent> RecentEvents(int count);

  const std::string& Path() const { return path_; }

 private:
  std::string Execute(const char* sql);
  std::string Error(const std::string& what) const;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string path_;
};
