// Stored records read from the runner's SQLite history file over a
// connection of their own, read-only, so that the page's queries never wait
// on the lock of the store the port threads write through.
#pragma once

#include <mutex>
#include <string>

#include "runner/outputs/web/web_inputs.h"

struct sqlite3;

class SqliteRecordHistory : public RecordHistory {
 public:
  explicit SqliteRecordHistory(std::string path) : path_(std::move(path)) {}
  ~SqliteRecordHistory() override;
  SqliteRecordHistory(const SqliteRecordHistory&) = delete;
  SqliteRecordHistory& operator=(const SqliteRecordHistory&) = delete;

  [[nodiscard]] std::string RecordsBetween(std::uint32_t data_id, std::int64_t from,
                                           std::int64_t to, int max_count,
                                           std::vector<HistoryRecord>& out) override;

 private:
  [[nodiscard]] std::string OpenIfNeeded();

  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};
