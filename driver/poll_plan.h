// The eleven requests of one round, in poll order, and where each reply goes
// in the record. The poll state of a round step is 11 + its index.
#pragma once

#include <cstddef>

#include "driver/vedadud_data.h"

namespace vedadud_poll {

enum class Table { kRegisters, kBits };

struct PollStep {
  Table table;
  int first;           // first Modbus address
  int count;           // items requested
  std::size_t offset;  // record offset of the block
  std::size_t size;    // block size in bytes

  constexpr std::size_t ItemSize() const { return table == Table::kRegisters ? 2 : 1; }
};

#define VEDADUD_BLOCK(field) offsetof(vedadud_Data_t, field), sizeof(vedadud_Data_t::field)
inline constexpr PollStep kSteps[] = {
    {Table::kRegisters, 3501, 17, VEDADUD_BLOCK(hr3501)},
    {Table::kBits, 8001, 81, VEDADUD_BLOCK(bit8001)},
    {Table::kRegisters, 8001, 87, VEDADUD_BLOCK(hr8001)},
    {Table::kBits, 8101, 36, VEDADUD_BLOCK(bit8101)},
    {Table::kBits, 8141, 36, VEDADUD_BLOCK(bit8141)},
    {Table::kRegisters, 8101, 40, VEDADUD_BLOCK(hr8101)},
    {Table::kRegisters, 8141, 40, VEDADUD_BLOCK(hr8141)},
    {Table::kBits, 8601, 32, VEDADUD_BLOCK(bit8601)},
    {Table::kBits, 8633, 32, VEDADUD_BLOCK(bit8633)},
    {Table::kRegisters, 8601, 26, VEDADUD_BLOCK(hr8601)},
    {Table::kRegisters, 8633, 26, VEDADUD_BLOCK(hr8633)},
};
#undef VEDADUD_BLOCK

constexpr int kFirstState = 11;
constexpr int kStepCount = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
constexpr int kLastState = kFirstState + kStepCount - 1;

constexpr bool BlocksTileTheRecord() {
  std::size_t next = offsetof(vedadud_Data_t, hr3501);
  for (const PollStep& step : kSteps) {
    if (step.offset != next || step.size != step.ItemSize() * step.count) return false;
    next += step.size;
  }
  return next == offsetof(vedadud_Data_t, update_time);
}
static_assert(kStepCount == 11, "a round is eleven requests");
static_assert(kLastState == 21, "the last round step is poll state 21");
static_assert(BlocksTileTheRecord(), "each reply fills its block exactly, in record order");

}  // namespace vedadud_poll
