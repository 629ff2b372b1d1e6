// Where a Modbus item lies in the record, resolved at compile time from the
// poll plan, so that signal and alarm tables name items by their Modbus
// address and cannot point outside the blocks that a round reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/poll_plan.h"

namespace vedadud_record {

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// Record offset of Modbus item `address` in a block of kind `table`, or
// kNowhere when no block of that kind holds it.
constexpr std::size_t OffsetOf(vedadud_poll::Table table, int address) {
  for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
    if (step.table == table && address >= step.first && address < step.first + step.count) {
      return step.offset + step.ItemSize() * static_cast<std::size_t>(address - step.first);
    }
  }
  return kNowhere;
}

constexpr std::size_t BitOffset(int address) {
  return OffsetOf(vedadud_poll::Table::kBits, address);
}
constexpr std::size_t RegisterOffset(int address) {
  return OffsetOf(vedadud_poll::Table::kRegisters, address);
}

// A register of the record, as unsigned 16-bit in host byte order.
inline std::uint16_t ReadRegister(const vedadud_Data_t& record, std::size_t offset) {
  std::uint16_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
  return value;
}

// The byte of a bit of the record.
inline std::uint8_t ReadBit(const vedadud_Data_t& record, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(&record)[offset];
}

}  // namespace vedadud_record
