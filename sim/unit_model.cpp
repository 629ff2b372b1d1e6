/*
 * Holds a register table and a bit table that change as simulated time passes. Construction loads
 * the starting values and places every walk near its centre; Advance then counts running hours and
 * steps the walks, and Settle copies the walks and the on/off-dependent values into the tables.
 * Whatever changes the walks or the on/off command has to end in Settle, or reads return old
 * values. Injected faults live in arrays of their own and are laid over the tables only at read
 * time, so removing one uncovers the current value.
 */
#include "sim/unit_model.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vedasim {
namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 3600;
// After this many steps in one go a walk has long forgotten where it was, so a
// long pause costs no more than this.
constexpr std::uint64_t kMostStepsAtOnce = 10000;

template <std::size_t N>
void AddWalks(const std::array<Drift, N>& table, std::uint16_t offset, std::vector<Drift>& out) {
  for (Drift d : table) {
    // `d` is a copy, so the shared table keeps its addresses. For system 2, at +40, the row for
    // 8101 becomes one for 8141.
    d.address = static_cast<std::uint16_t>(d.address + offset);
    out.push_back(d);
  }
}

// The order of this list is also the order in which walks draw random numbers, so moving a table
// changes what a given seed produces.
std::vector<Drift> AllDrifts() {
  std::vector<Drift> drifts;
  AddWalks(kIndoorDrifts, 0, drifts);
  AddWalks(kIndoorLoadDrifts, 0, drifts);
  AddWalks(kSystemDrifts, 0, drifts);
  AddWalks(kSystemDrifts, kSystemStride, drifts);
  AddWalks(kCabinetDrifts, 0, drifts);
  AddWalks(kCabinetDrifts, kCabinetStride, drifts);
  return drifts;
}

}  // namespace

std::uint64_t Random::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Random::Between(int low, int high) {
  // `high` must not be below `low`: a span of 0 would divide by zero. Between(-4, 4) has span 9,
  // the remainder is 0 to 8, and the result -4 to 4.
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  return low + static_cast<int>(Next() % span);
}

UnitModel::UnitModel(std::uint64_t seed) : random_(seed) {
  // Set-points go in before the walks are placed, because CentreOf reads them from registers_.
  for (const SetPoint& s : kSetPoints) registers_[RegisterIndex(s.address)] = s.initial;
  for (const Counter& c : kCounters) registers_[RegisterIndex(c.address)] = c.initial;
  for (const RunState& r : kSteadyRegisters) registers_[RegisterIndex(r.address)] = r.running;
  for (const RunState& r : kSteadyBits) bits_[BitIndex(r.address)] = r.running;
  for (const Drift& d : AllDrifts()) {
    // Start somewhere near the centre, so that two seeds differ from the first read.
    const int half = d.band / 2;
    // A band of 15 gives a half of 7, so that walk starts at most 7 from its centre.
    walks_.push_back({d, CentreOf(d) + random_.Between(-half, half)});
  }
  Settle();
}

bool UnitModel::running() const { return registers_[RegisterIndex(kOnOffCommand)] == 1; }

// Looks the set-point up on every call, so a write moves the centre from the next step on. It
// reads registers_ and not the pins: pinning a set-point changes what is read, not where the walks
// go.
int UnitModel::CentreOf(const Drift& drift) const {
  switch (drift.centre) {
    case Centre::kReturnAirSetPoint:
      return registers_[RegisterIndex(kReturnAirSetPoint)];
    case Centre::kSupplyAirSetPoint:
      return registers_[RegisterIndex(kSupplyAirSetPoint)];
    case Centre::kHumiditySetPoint:
      return registers_[RegisterIndex(kHumiditySetPoint)];
    case Centre::kFixed:
      break;
  }
  return drift.nominal;
}

void UnitModel::StepWalks() {
  for (Walk& walk : walks_) {
    const int centre = CentreOf(walk.drift);
    const int step = walk.drift.step;
    // The limits are cut to 0 and 65535 because Settle narrows the value to 16 bits. A centre of
    // 100 with band 30 gives 70 to 130.
    const int low = std::max(0, centre - walk.drift.band);
    const int high =
        std::min<int>(std::numeric_limits<std::uint16_t>::max(), centre + walk.drift.band);
    // If a centre goes from 240 to 280 with band 15 and step 1, low becomes 265 and a walk at 240
    // needs 25 steps to reach it.
    if (walk.value < low) {
      // A set-point moved away: head for the new band a step at a time.
      walk.value = std::min(walk.value + step, high);
      continue;
    }
    if (walk.value > high) {
      walk.value = std::max(walk.value - step, low);
      continue;
    }
    int move = random_.Between(-step, step);
    // Pull towards the centre, the harder the farther out, so the walk hovers
    // around it instead of creeping along the edges of its band.
    const int off = walk.value - centre;
    // With band 15 and a distance of 10, draws 1 to 5 out of 15 force the move inwards, a chance
    // of one in three. At distance 1 the halved value is 0, so there is no pull.
    if (off != 0 && random_.Between(1, walk.drift.band) <= std::abs(off) / 2) {
      move = off > 0 ? -std::abs(move) : std::abs(move);
    }
    walk.value = std::clamp(walk.value + move, low, high);
  }
}

void UnitModel::Settle() {
  const bool on = running();
  for (const Walk& walk : walks_) {
    // Only the register drops to 0. The walk itself goes on while the unit is off, and its current
    // value shows again at restart.
    const bool stopped = walk.drift.stops_with_unit && !on;
    registers_[RegisterIndex(walk.drift.address)] =
        stopped ? 0 : static_cast<std::uint16_t>(walk.value);
  }
  for (const RunState& r : kRunRegisters) registers_[RegisterIndex(r.address)] = on ? r.running : 0;
  for (const RunState& r : kRunBits) {
    bits_[BitIndex(r.address)] = static_cast<std::uint8_t>(on ? r.running : 0);
  }
}

void UnitModel::Advance(std::uint64_t seconds) {
  if (running()) {
    running_seconds_into_hour_ += seconds;
    // Left-over seconds are carried to the next call: 3500 stored plus 200 makes one hour and
    // leaves 100.
    const std::uint64_t hours = running_seconds_into_hour_ / kSecondsPerHour;
    running_seconds_into_hour_ %= kSecondsPerHour;
    for (const Counter& c : kCounters) {
      std::uint16_t& value = registers_[RegisterIndex(c.address)];
      const std::uint64_t limit = std::numeric_limits<std::uint16_t>::max();
      value = static_cast<std::uint16_t>(std::min(limit, value + hours));  // saturates
    }
  }
  // Unlike the hours, minutes pass whether or not the unit runs. Two calls of 30 seconds make one
  // step, in the second call.
  seconds_into_minute_ += seconds;
  const std::uint64_t minutes = seconds_into_minute_ / kSecondsPerMinute;
  seconds_into_minute_ %= kSecondsPerMinute;
  // Minutes beyond the cap are dropped, not kept for later, since only the remainder below a
  // minute is stored.
  for (std::uint64_t i = 0; i < std::min(minutes, kMostStepsAtOnce); ++i) StepWalks();
  Settle();
}

bool UnitModel::ReadBits(std::uint16_t first, std::size_t count, std::uint8_t* out) const {
  for (std::size_t i = 0; i < count; ++i) {
    // The whole range is checked before anything is copied. The sum is tested before the cast,
    // which would otherwise wrap 0x10000 round to address 0. A count of 0 succeeds and leaves
    // `out` alone.
    if (first + i > 0xFFFF || BitIndex(static_cast<std::uint16_t>(first + i)) < 0) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int index = BitIndex(static_cast<std::uint16_t>(first + i));
    out[i] = forced_[index] ? 1 : bits_[index];
  }
  return true;
}

bool UnitModel::ReadRegisters(std::uint16_t first, std::size_t count, std::uint16_t* out) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (first + i > 0xFFFF || RegisterIndex(static_cast<std::uint16_t>(first + i)) < 0) {
      return false;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int index = RegisterIndex(static_cast<std::uint16_t>(first + i));
    // What counts is whether a pin is present, not its value, so a pin of 0 still hides the
    // register.
    out[i] = pins_[index].value_or(registers_[index]);
  }
  return true;
}

std::optional<bool> UnitModel::Bit(std::uint16_t address) const {
  std::uint8_t value = 0;
  if (!ReadBits(address, 1, &value)) return std::nullopt;
  return value != 0;
}

std::optional<std::uint16_t> UnitModel::Register(std::uint16_t address) const {
  std::uint16_t value = 0;
  if (!ReadRegisters(address, 1, &value)) return std::nullopt;
  return value;
}

WriteResult UnitModel::WriteRegisters(std::uint16_t first, const std::uint16_t* values,
                                      std::size_t count) {
  // Addresses are checked for the whole range before any value, so a request with both kinds of
  // error returns kNotWritable.
  for (std::size_t i = 0; i < count; ++i) {
    if (first + i > 0xFFFF || FindSetPoint(static_cast<std::uint16_t>(first + i)) == nullptr) {
      return WriteResult::kNotWritable;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The loop above has established that every lookup here finds a set-point.
    const SetPoint& s = *FindSetPoint(static_cast<std::uint16_t>(first + i));
    if (values[i] < s.min || values[i] > s.max) return WriteResult::kOutOfRange;
  }
  for (std::size_t i = 0; i < count; ++i) {
    registers_[RegisterIndex(static_cast<std::uint16_t>(first + i))] = values[i];
  }
  // Lets a write that switches the unit on or off show in the next read, without waiting for
  // Advance.
  Settle();
  return WriteResult::kOk;
}

bool UnitModel::ForceBit(std::uint16_t address, bool forced) {
  const int index = BitIndex(address);
  if (index < 0) return false;
  forced_[index] = forced;
  return true;
}

bool UnitModel::PinRegister(std::uint16_t address, std::optional<std::uint16_t> value) {
  const int index = RegisterIndex(address);
  if (index < 0) return false;
  // An empty `value` removes the pin, and the register's own value is read again.
  pins_[index] = value;
  return true;
}

void UnitModel::ClearInjected() {
  forced_.fill(false);
  pins_.fill(std::nullopt);
}

}  // namespace vedasim
