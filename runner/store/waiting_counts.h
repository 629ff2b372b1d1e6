// How many rows of each unit wait in `records` for their group, as the
// history writer keeps count, with the changes of one transaction undone
// when it rolls back.
//
// A transaction used to save the whole count table and put it back on
// failure: at ten thousand units that copied ten thousand map nodes every
// batch. The counts now journal what a transaction changes.
// Not thread-safe: the writer uses it under its connection's lock.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vedahost {

class WaitingCounts {
 public:
  // `full` rows of a unit make a group: the count of units at or above it is
  // kept, so that a writer can tell in constant time whether any unit has a
  // group's worth waiting (only while a file is converted).
  explicit WaitingCounts(std::int64_t full) : full_(full) {}

  std::int64_t Of(std::uint32_t data_id) const {
    const auto it = counts_.find(data_id);
    return it == counts_.end() ? 0 : it->second;
  }
  void Set(std::uint32_t data_id, std::int64_t count) {
    std::int64_t& held = counts_[data_id];
    if (journaling_) journal_.emplace_back(data_id, held);
    full_units_ += (count >= full_ ? 1 : 0) - (held >= full_ ? 1 : 0);
    held = count;
  }
  void Add(std::uint32_t data_id, std::int64_t delta) { Set(data_id, Of(data_id) + delta); }

  // Units with a group's worth or more waiting.
  std::size_t FullUnits() const { return full_units_; }
  const std::map<std::uint32_t, std::int64_t>& All() const { return counts_; }

  // A transaction's changes: journaled from Begin until Commit or Rollback,
  // which puts every count back as Begin found it.
  void Begin() {
    journal_.clear();
    journaling_ = true;
  }
  void Commit() {
    journal_.clear();
    journaling_ = false;
  }
  void Rollback() {
    journaling_ = false;
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) Set(it->first, it->second);
    journal_.clear();
  }

 private:
  const std::int64_t full_;
  std::map<std::uint32_t, std::int64_t> counts_;
  std::size_t full_units_ = 0;
  bool journaling_ = false;
  std::vector<std::pair<std::uint32_t, std::int64_t>> journal_;  // (unit, count before)
};

}  // namespace vedahost
