// The simulated unit: its registers and bits, how they change with unit time,
// which writes it accepts, and the faults injected into it. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/register_map.h"
#include "sim/unit_signals.h"

namespace vedasim {

enum class WriteResult {
  kOk,
  kNotWritable,  // an address outside the set-point block: illegal data address
  kOutOfRange,   // a value the set-point does not accept: illegal data value
};

// A small deterministic generator (splitmix64), so that a seed always gives the
// same unit whatever the standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [low, high].
  int Between(int low, int high);

 private:
  std::uint64_t state_;
};

class UnitModel {
 public:
  explicit UnitModel(std::uint64_t seed = 1);

  // Copies `count` values from `first` on; false, and nothing copied, when the
  // unit does not serve every address of the range.
  bool ReadBits(std::uint16_t first, std::size_t count, std::uint8_t* out) const;
  bool ReadRegisters(std::uint16_t first, std::size_t count, std::uint16_t* out) const;
  std::optional<bool> Bit(std::uint16_t address) const;
  std::optional<std::uint16_t> Register(std::uint16_t address) const;

  // Writes set-points, all or none: every address must be a set-point register
  // and every value one it accepts.
  WriteResult WriteRegisters(std::uint16_t first, const std::uint16_t* values, std::size_t count);

  // Lets `seconds` of unit time pass.
  void Advance(std::uint64_t seconds);

  bool running() const;

  // Fault injection. A forced bit reads 1; releasing it gives the unit's own
  // value back (0 for every alarm bit). A pinned register reads its pin.
  // Both return false for an address the unit does not serve.
  bool ForceBit(std::uint16_t address, bool forced);
  bool PinRegister(std::uint16_t address, std::optional<std::uint16_t> value);
  void ClearInjected();

 private:
  struct Walk {
    Drift drift;
    int value;
  };

  int CentreOf(const Drift& drift) const;
  void StepWalks();
  void Settle();  // derives everything that follows the on/off state and the walks

  std::array<std::uint16_t, kRegisterCount> registers_{};
  std::array<std::uint8_t, kBitCount> bits_{};
  std::array<bool, kBitCount> forced_{};
  std::array<std::optional<std::uint16_t>, kRegisterCount> pins_{};
  std::vector<Walk> walks_;
  Random random_;
  std::uint64_t seconds_into_minute_ = 0;
  std::uint64_t running_seconds_into_hour_ = 0;
};

}  // namespace vedasim
