// Stored records as the outputs read them (the page's trends), behind an
// interface that tests replace with fakes; SqliteRecordHistory is the one
// that reads the history file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vedahost {

// A stored 700-byte record and when it was stored.
struct HistoryRecord {
  std::int64_t stored_at = 0;
  std::vector<unsigned char> record;
};

class RecordHistory {
 public:
  virtual ~RecordHistory() = default;
  // Records of unit `data_id` stored in [from, to], oldest first, thinned
  // evenly to at most `max_count`. Returns an empty text or why not.
  [[nodiscard]] virtual std::string RecordsBetween(std::uint32_t data_id, std::int64_t from,
                                                   std::int64_t to, int max_count,
                                                   std::vector<HistoryRecord>& out) = 0;
};

}  // namespace vedahost
