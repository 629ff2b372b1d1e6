// The unit's Modbus map: which coils and holding registers it serves, and the
// set-points it accepts writes to. Addresses are the ones on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vedasim {

struct Block {
  std::uint16_t first;
  std::uint16_t count;
  constexpr bool Contains(std::uint16_t address) const {
    return address >= first && address < first + count;
  }
};

// Coils (function 1): indoor unit, compressor systems 1 and 2, pump cabinets 1 and 2.
inline constexpr std::array<Block, 5> kBitBlocks{
    {{8001, 81}, {8101, 36}, {8141, 36}, {8601, 32}, {8633, 32}}};

// Holding registers (function 3): set-points, indoor unit, systems, cabinets.
inline constexpr std::array<Block, 6> kRegisterBlocks{
    {{3501, 17}, {8001, 87}, {8101, 40}, {8141, 40}, {8601, 26}, {8633, 26}}};

template <std::size_t N>
constexpr int TotalCount(const std::array<Block, N>& blocks) {
  int total = 0;
  for (const Block& b : blocks) total += b.count;
  return total;
}

inline constexpr int kBitCount = TotalCount(kBitBlocks);
inline constexpr int kRegisterCount = TotalCount(kRegisterBlocks);

// Position of an address in a flat store of all served addresses of its kind,
// or -1 when the unit does not serve it.
template <std::size_t N>
constexpr int IndexIn(const std::array<Block, N>& blocks, std::uint16_t address) {
  int base = 0;
  for (const Block& b : blocks) {
    if (b.Contains(address)) return base + (address - b.first);
    base += b.count;
  }
  return -1;
}

constexpr int BitIndex(std::uint16_t address) { return IndexIn(kBitBlocks, address); }
constexpr int RegisterIndex(std::uint16_t address) { return IndexIn(kRegisterBlocks, address); }

// A set-point register and the values the unit accepts for it (inclusive).
struct SetPoint {
  std::uint16_t address;
  std::uint16_t initial;
  std::uint16_t min;
  std::uint16_t max;
};

// Temperatures and humidities in tenths; 3513 in seconds. The registers the
// controller keeps for itself (3503, 3504, 3511, 3512, 3516, 3517) take any value.
inline constexpr std::array<SetPoint, 17> kSetPoints{{
    {3501, 240, 180, 400},   // return-air temperature set-point
    {3502, 160, 100, 300},   // supply-air temperature set-point
    {3503, 10, 0, 0xFFFF},   // controller's own
    {3504, 50, 0, 0xFFFF},   // controller's own
    {3505, 500, 100, 950},   // return-air humidity set-point
    {3506, 320, 200, 500},   // return-air high-temperature alarm limit
    {3507, 150, 0, 300},     // return-air low-temperature alarm limit
    {3508, 800, 100, 1000},  // return-air high-humidity alarm limit
    {3509, 200, 0, 900},     // return-air low-humidity alarm limit
    {3510, 1, 0, 1},         // on/off command
    {3511, 0, 0, 0xFFFF},    // controller's own
    {3512, 0, 0, 0xFFFF},    // controller's own
    {3513, 180, 0, 3600},    // restart delay after power returns
    {3514, 300, 100, 500},   // supply-air high-temperature alarm limit
    {3515, 100, 0, 300},     // supply-air low-temperature alarm limit
    {3516, 0, 0, 0xFFFF},    // controller's own
    {3517, 0, 0, 0xFFFF},    // controller's own
}};

constexpr const SetPoint* FindSetPoint(std::uint16_t address) {
  for (const SetPoint& s : kSetPoints) {
    if (s.address == address) return &s;
  }
  return nullptr;
}

// Addresses the model itself gives a meaning to.
inline constexpr std::uint16_t kReturnAirSetPoint = 3501;
inline constexpr std::uint16_t kSupplyAirSetPoint = 3502;
inline constexpr std::uint16_t kHumiditySetPoint = 3505;
inline constexpr std::uint16_t kOnOffCommand = 3510;
inline constexpr std::uint16_t kRunningBit = 8001;

// Compressor system 2 and pump cabinet 2 repeat system 1 and cabinet 1 at these offsets.
inline constexpr std::uint16_t kSystemStride = 40;
inline constexpr std::uint16_t kCabinetStride = 32;

constexpr bool SetPointsCoverTheirBlock() {
  for (std::size_t i = 0; i < kSetPoints.size(); ++i) {
    if (kSetPoints[i].address != kRegisterBlocks[0].first + i) return false;
    if (kSetPoints[i].initial < kSetPoints[i].min || kSetPoints[i].initial > kSetPoints[i].max) {
      return false;
    }
  }
  return kSetPoints.size() == kRegisterBlocks[0].count;
}
static_assert(SetPointsCoverTheirBlock(),
              "one set-point row per register of the first block, in order, initial in range");

}  // namespace vedasim
