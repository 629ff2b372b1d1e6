// The simulated unit's map, write rules, on/off behaviour, drift and counters.
#include "sim/unit_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vedasim {
namespace {

// Times are in seconds of unit time, which is what Advance takes.
constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;

std::vector<std::uint16_t> SetPoints(const UnitModel& model) {
  // The whole set-point block, 3501 to 3517, so a value's index is its address less 3501.
  std::vector<std::uint16_t> values(17);
  EXPECT_TRUE(model.ReadRegisters(3501, values.size(), values.data()));
  return values;
}

std::uint16_t At(const UnitModel& model, std::uint16_t address) {
  const auto value = model.Register(address);
  EXPECT_TRUE(value.has_value()) << address;
  // A missing register is already recorded as a failure; the 0 only lets the test go on without
  // dereferencing an empty optional.
  return value.value_or(0);
}

WriteResult Write(UnitModel& model, std::uint16_t first, std::vector<std::uint16_t> values) {
  return model.WriteRegisters(first, values.data(), values.size());
}

TEST(UnitModelMap, ServesExactlyThePolledBlocks) {
  struct Case {
    bool bits;
    std::uint16_t first;
    std::size_t count;
    bool served;
  };
  // Blocks are read at full length and then just outside their ends. A read that starts in a gap
  // and reaches into a block, such as coils 8140 and 8141, is refused as a whole. Two items from
  // 65535 check that the end address does not wrap to 0 in 16 bits.
  const Case cases[] = {
      {false, 3501, 17, true}, {false, 3500, 1, false}, {false, 3517, 2, false},
      {false, 8001, 87, true}, {false, 8088, 1, false}, {false, 8101, 80, true},
      {false, 8181, 1, false}, {false, 8601, 26, true}, {false, 8627, 1, false},
      {false, 8633, 26, true}, {false, 8659, 1, false}, {false, 65535, 2, false},
      {true, 8001, 81, true},  {true, 8000, 1, false},  {true, 8082, 1, false},
      {true, 8101, 36, true},  {true, 8137, 1, false},  {true, 8140, 2, false},
      {true, 8141, 36, true},  {true, 8601, 64, true},  {true, 8665, 1, false},
      {true, 3501, 1, false},  {true, 65535, 2, false},
  };
  const UnitModel model;
  for (const Case& c : cases) {
    // The filler is neither 0 nor 1, so a coil value written by a refused read would show.
    std::vector<std::uint8_t> bits(c.count, 0xAA);
    std::vector<std::uint16_t> registers(c.count, 0xAAAA);
    const bool served = c.bits ? model.ReadBits(c.first, c.count, bits.data())
                               : model.ReadRegisters(c.first, c.count, registers.data());
    EXPECT_EQ(served, c.served) << (c.bits ? "bits " : "registers ") << c.first << "+" << c.count;
    if (!served) {  // a refused read leaves the destination alone
      EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](auto b) { return b == 0xAA; }));
      EXPECT_TRUE(
          std::all_of(registers.begin(), registers.end(), [](auto r) { return r == 0xAAAA; }));
    }
  }
}

TEST(UnitModelMap, StartsOnWithTheUsualSetPointsAndNoAlarm) {
  const UnitModel model;
  const auto set = SetPoints(model);
  EXPECT_EQ(set[3501 - 3501], 240);
  EXPECT_EQ(set[3505 - 3501], 500);
  EXPECT_EQ(set[3510 - 3501], 1);
  EXPECT_EQ(set[3513 - 3501], 180);
  EXPECT_EQ(model.Bit(8001), true);
  for (std::uint16_t alarm = 8017; alarm <= 8081; ++alarm) EXPECT_EQ(model.Bit(alarm), false);
  for (std::uint16_t word : {8078, 8079, 8115, 8155}) EXPECT_EQ(At(model, word), 0) << word;
}

TEST(UnitModelWrites, AcceptSetPointsInRangeAllOrNothing) {
  struct Case {
    std::uint16_t first;
    std::vector<std::uint16_t> values;
    WriteResult result;
  };
  // The limits are tried on both sides: 180 and 400 pass for 3501, 179 and 401 do not. 256 for
  // 3510 has a low byte of 0, so it is refused only if the full word is checked. Three values from
  // 3516 would reach 3518, outside the block, and none may be stored.
  const Case cases[] = {
      {3501, {180}, WriteResult::kOk},
      {3501, {400}, WriteResult::kOk},
      {3501, {179}, WriteResult::kOutOfRange},
      {3501, {401}, WriteResult::kOutOfRange},
      {3505, {100}, WriteResult::kOk},
      {3505, {950}, WriteResult::kOk},
      {3505, {99}, WriteResult::kOutOfRange},
      {3505, {951}, WriteResult::kOutOfRange},
      {3510, {0}, WriteResult::kOk},
      {3510, {1}, WriteResult::kOk},
      {3510, {2}, WriteResult::kOutOfRange},
      {3510, {256}, WriteResult::kOutOfRange},
      {3506, {330, 140, 850, 150}, WriteResult::kOk},
      {3509, {250, 2}, WriteResult::kOutOfRange},  // the second value spoils the first
      {3516, {1, 2}, WriteResult::kOk},            // the controller's own registers take any
      {3516, {1, 2, 3}, WriteResult::kNotWritable},
      {3500, {1}, WriteResult::kNotWritable},
      {3518, {1}, WriteResult::kNotWritable},
      {8001, {1}, WriteResult::kNotWritable},
      {8115, {0}, WriteResult::kNotWritable},
      {65535, {1, 1}, WriteResult::kNotWritable},
  };
  for (const Case& c : cases) {
    UnitModel model;
    const auto before = SetPoints(model);
    EXPECT_EQ(Write(model, c.first, c.values), c.result) << c.first;
    // The expected block stays as it was unless the write is accepted, so one comparison shows
    // both that good values land in place and that refused writes change nothing. Four values from
    // 3506 replace indexes 5 to 8.
    auto expected = before;
    if (c.result == WriteResult::kOk) {
      std::copy(c.values.begin(), c.values.end(), expected.begin() + (c.first - 3501));
    }
    EXPECT_EQ(SetPoints(model), expected) << c.first;
  }
}

TEST(UnitModelOnOff, TheCommandMovesTheRunningBitAndTheMachines) {
  UnitModel model;
  // The unit starts on, so the first "off" is a real change; the last one checks stopping again
  // after a restart.
  for (const bool on : {false, true, false}) {
    ASSERT_EQ(Write(model, 3510, {static_cast<std::uint16_t>(on)}), WriteResult::kOk);
    model.Advance(kMinute);
    EXPECT_EQ(model.running(), on);
    EXPECT_EQ(model.Bit(8001), on);  // running
    EXPECT_EQ(model.Bit(8007), on);  // supply fan
    EXPECT_EQ(model.Bit(8131), on);  // compressors
    EXPECT_EQ(model.Bit(8171), on);
    for (std::uint16_t speed : {8024, 8105, 8145, 8605, 8637}) {
      EXPECT_EQ(At(model, speed) != 0, on) << speed;
    }
    // Temperatures are there whether or not the unit runs.
    EXPECT_NE(At(model, 8005), 0);
  }
}

TEST(UnitModelCounters, GrowOneAnHourWhileTheUnitRuns) {
  // These are register addresses. Coils and registers are numbered separately: register 8007
  // counts hours, while coil 8007 is the supply fan.
  const std::uint16_t counters[] = {8007, 8020, 8021, 8029, 8030, 8067,
                                    8108, 8148, 8110, 8150, 8140, 8180};
  UnitModel model;
  std::vector<std::uint16_t> start;
  // Growth is measured from the values read here, so the test does not depend on where the
  // counters begin.
  for (auto a : counters) start.push_back(At(model, a));

  model.Advance(10 * kHour);
  // The unit must carry part hours from one call to the next: dropping each half would leave 10
  // hours, not 11.
  model.Advance(kHour / 2);
  model.Advance(kHour / 2);  // two half hours make an hour
  for (std::size_t i = 0; i < std::size(counters); ++i) {
    EXPECT_EQ(At(model, counters[i]), start[i] + 11) << counters[i];
  }

  ASSERT_EQ(Write(model, 3510, {0}), WriteResult::kOk);
  // Five days off would add 120 if the counters ignored the running state.
  model.Advance(5 * kDay);
  for (std::size_t i = 0; i < std::size(counters); ++i) {
    EXPECT_EQ(At(model, counters[i]), start[i] + 11) << counters[i] << " grew while off";
  }
}

TEST(UnitModelCounters, StopAtTheTopOfTheirRegister) {
  UnitModel model;
  // Twenty years are 175200 hours, well over 65535, so a counter that wrapped would show a smaller
  // number. The second call checks that a full counter stays full.
  model.Advance(20 * 365 * kDay);
  model.Advance(20 * 365 * kDay);
  EXPECT_EQ(At(model, 8007), 65535);
}

// Ranges a running unit plausibly shows at the default set-points.
struct Plausible {
  // Bounds are raw register values, and both ends are allowed.
  std::uint16_t address;
  int low;
  int high;
};
// Some ranges hang on the default set-points: 8005 follows 3501 (240) and 8006 follows 3505 (500).
// Changing a default means moving these ranges too.
constexpr Plausible kPlausible[] = {
    {8003, 130, 190}, {8005, 210, 270},   {8006, 400, 600},   {8008, 130, 190},   {8011, 210, 270},
    {8014, 200, 240}, {8015, 500, 900},   {8024, 1200, 1700}, {8048, 210, 270},   {8072, 400, 600},
    {8080, 100, 160}, {8081, 2100, 2300}, {8084, 50, 120},    {8101, 50, 150},    {8102, 550, 850},
    {8105, 30, 90},   {8107, 60, 110},    {8145, 30, 90},     {8147, 60, 110},    {8603, 100, 200},
    {8604, 150, 220}, {8608, 50, 300},    {8609, 120, 200},   {8620, 2000, 3500}, {8635, 100, 200},
    {8640, 50, 300},  {8652, 2000, 3500},
};

TEST(UnitModelDrift, MeasurementsWanderButStayPlausible) {
  // A fixed seed makes the walk, and so the result, the same on each run.
  UnitModel model(42);
  // Both start outside what a register can hold, so the first sample replaces them.
  std::vector<int> lowest(std::size(kPlausible), 65536);
  std::vector<int> highest(std::size(kPlausible), -1);
  for (int sample = 0; sample < 60 * 24 * 6; ++sample) {  // 60 days, every 10 minutes
    model.Advance(10 * kMinute);
    for (std::size_t i = 0; i < std::size(kPlausible); ++i) {
      const int value = At(model, kPlausible[i].address);
      lowest[i] = std::min(lowest[i], value);
      highest[i] = std::max(highest[i], value);
    }
  }
  for (std::size_t i = 0; i < std::size(kPlausible); ++i) {
    const Plausible& p = kPlausible[i];
    EXPECT_GE(lowest[i], p.low) << p.address;
    EXPECT_LE(highest[i], p.high) << p.address;
    // Staying in range is not enough: a value stuck at one number would pass the two checks above.
    EXPECT_LT(lowest[i], highest[i]) << p.address << " never moved";
  }
}

TEST(UnitModelDrift, AirFollowsNewSetPoints) {
  UnitModel model;
  ASSERT_EQ(Write(model, 3501, {300}), WriteResult::kOk);
  ASSERT_EQ(Write(model, 3505, {700}), WriteResult::kOk);
  // Without this day the first samples could still be near the old set-points, 240 and 500, and
  // miss the bands below.
  model.Advance(kDay);  // time to get there
  for (int sample = 0; sample < 24 * 6; ++sample) {
    model.Advance(10 * kMinute);
    EXPECT_NEAR(At(model, 8005), 300, 20);
    EXPECT_NEAR(At(model, 8011), 300, 20);
    EXPECT_NEAR(At(model, 8006), 700, 80);
  }
}

TEST(UnitModelDrift, TheSeedDecidesTheWalk) {
  UnitModel a(7);
  UnitModel b(7);
  UnitModel other(8);
  bool differed = false;
  // Units with the same seed must agree at every step, while the third needs to differ only once,
  // since different seeds may still give equal readings at some steps.
  for (int step = 0; step < 200; ++step) {
    std::vector<std::uint16_t> va(87), vb(87), vo(87);
    ASSERT_TRUE(a.ReadRegisters(8001, 87, va.data()));
    ASSERT_TRUE(b.ReadRegisters(8001, 87, vb.data()));
    ASSERT_TRUE(other.ReadRegisters(8001, 87, vo.data()));
    ASSERT_EQ(va, vb) << "step " << step;
    differed = differed || va != vo;
    // Advancing after the comparison makes step 0 compare the starting states.
    for (UnitModel* m : {&a, &b, &other}) m->Advance(kMinute);
  }
  EXPECT_TRUE(differed);
}

TEST(UnitModelFaults, ForcedBitsAndPinnedRegistersOverrideTheUnit) {
  UnitModel model;
  EXPECT_TRUE(model.ForceBit(8017, true));
  EXPECT_TRUE(model.ForceBit(8664, true));
  EXPECT_TRUE(model.PinRegister(8115, 0x0041));
  // 0xFF38 is -200 when read as a signed 16-bit number.
  EXPECT_TRUE(model.PinRegister(8005, 0xFF38));  // a measurement held where the driver must cope
  // A day of drift would overwrite the pinned measurement if the unit's own updates took
  // precedence.
  model.Advance(kDay);
  EXPECT_EQ(model.Bit(8017), true);
  EXPECT_EQ(model.Bit(8664), true);
  EXPECT_EQ(At(model, 8115), 0x0041);
  EXPECT_EQ(At(model, 8005), 0xFF38);

  EXPECT_TRUE(model.ForceBit(8017, false));
  // Nullopt releases the pin, and the register shows the unit's own value again, here 0.
  EXPECT_TRUE(model.PinRegister(8115, std::nullopt));
  EXPECT_EQ(model.Bit(8017), false);
  EXPECT_EQ(At(model, 8115), 0);
  EXPECT_TRUE(model.ForceBit(8001, false));  // releasing a state bit gives the unit's own back
  EXPECT_EQ(model.Bit(8001), true);

  // Coil 8664 and register 8005 are the only faults still in force here, one of each kind, so the
  // call must drop both.
  model.ClearInjected();
  EXPECT_EQ(model.Bit(8664), false);
  // The walk has moved the measurement meanwhile, so the test can only say that the pinned value
  // is gone.
  EXPECT_NE(At(model, 8005), 0xFF38);

  // Faults can be set only at served addresses: 8082 and 8088 lie just past their blocks, and 3501
  // is a register, not a coil.
  EXPECT_FALSE(model.ForceBit(8082, true));
  EXPECT_FALSE(model.ForceBit(3501, true));
  EXPECT_FALSE(model.PinRegister(8088, 1));
}

}  // namespace
}  // namespace vedasim
