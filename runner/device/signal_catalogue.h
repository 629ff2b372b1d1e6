// The plug-in's one face to the rest of the runner: every name, size and
// rule of this plug-in that another room needs, taken from the driver's own
// tables and checked against them when the runner is compiled. Outside
// device/, the runner names a signal by what it means (`KeySignal`) and a
// command by what it does; the document members, signal ids and the record's
// size are written out only here and in the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "driver/set_points.h"
#include "driver/signal_table.h"
#include "driver/switch_commands.h"
#include "driver/vedadud_data.h"

namespace vedahost::device {

// The record the device hands over after every round, as the history keeps it.
inline constexpr std::size_t kRecordSize = sizeof(vedadud_Data_t);

// The document member that carries the round's completion time.
inline constexpr const char* kUpdateTimeMember = vedadud_signals::kUpdateTimeKey;

// The signals that outputs show by name: the live line, the overview, the
// default trend, the hub's sensors.
enum class KeySignal : std::uint8_t {
  kReturnAirTemperature,
  kSupplyAirTemperature,
  kReturnAirHumidity,
  kSupplyAirHumidity,
  kReturnAirDewPoint,
  kOutdoorTemperature,
  kDischargeTemperature,
  kSuctionPressure,
  kCondensingPressure,
  kFilterPressureDrop,
  kCompressorFrequency,
  kCoolingDemand,
  kSupplyVoltage,
  kPower,
  kRunningTime,
  kRunState,                      // the unit running or not
  kOnOffCommand,                  // the on/off command register as last written
  kReturnAirTemperatureSetPoint,  // written with a set-point command
  kReturnAirHumiditySetPoint,     // written with a set-point command
};

struct KeySignalRow {
  KeySignal signal;
  const char* member;  // the document member that shows it
};

// In the order of KeySignal.
inline constexpr KeySignalRow kKeySignals[] = {
    {KeySignal::kReturnAirTemperature, "回风平均温度"},
    {KeySignal::kSupplyAirTemperature, "送风平均温度"},
    {KeySignal::kReturnAirHumidity, "机组回风湿度"},
    {KeySignal::kSupplyAirHumidity, "机组送风湿度"},
    {KeySignal::kReturnAirDewPoint, "室内回风露点值"},
    {KeySignal::kOutdoorTemperature, "外机环境温度"},
    {KeySignal::kDischargeTemperature, "排气温度值"},
    {KeySignal::kSuctionPressure, "吸气压力值"},
    {KeySignal::kCondensingPressure, "外机冷凝压力"},
    {KeySignal::kFilterPressureDrop, "过滤网压差值"},
    {KeySignal::kCompressorFrequency, "压缩机运行频率"},
    {KeySignal::kCoolingDemand, "室内制冷需求"},
    {KeySignal::kSupplyVoltage, "电源电压"},
    {KeySignal::kPower, "整机消耗功率"},
    {KeySignal::kRunningTime, "机组累计运行时间"},
    {KeySignal::kRunState, "开/关状态"},
    {KeySignal::kOnOffCommand, "开/关机"},
    {KeySignal::kReturnAirTemperatureSetPoint, "回风温度设定值"},
    {KeySignal::kReturnAirHumiditySetPoint, "回风湿度设定值"},
};

constexpr const char* MemberOf(KeySignal signal) {
  return kKeySignals[static_cast<std::size_t>(signal)].member;
}

// The text of the run state and of the on/off command member while the unit
// is on.
inline constexpr const char* kRunningText =
    vedadud_signals::FamilyOf(vedadud_signals::kRunTexts).one;

// A set-point the runner offers, with the member that shows it.
struct SetPointRow {
  const vedadud_commands::SetPoint& set_point;  // signal id, range, as the device takes them
  KeySignal shown_by;
};
inline constexpr SetPointRow kSetPoints[] = {
    {vedadud_commands::kSetPoints[0], KeySignal::kReturnAirTemperatureSetPoint},
    {vedadud_commands::kSetPoints[1], KeySignal::kReturnAirHumiditySetPoint},
};

// The on/off command's signal ids.
inline constexpr const char* kUnitOnSignalId = vedadud_commands::kSwitchCommands[0].signal_id;
inline constexpr const char* kUnitOffSignalId = vedadud_commands::kSwitchCommands[1].signal_id;

// Commands as --help shows them: a set-point, and the on/off register
// written raw.
inline std::string ControlExample() {
  return std::string("--control 310 '{\"signal_id\":\"") + kSetPoints[0].set_point.signal_id +
         "\",\"SetValue\":24.5}' or --control 206 " +
         std::to_string(vedadud_commands::kOnOffRegister) + ",1";
}

namespace checks {

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// What the driver's row that writes document member `member` reads; a copy,
// not a pointer, so that the checks stay constant expressions in every build
// (the sanitizers' included).
struct DriverRowFound {
  bool found = false;
  int address = 0;
  vedadud_signals::Conversion conversion = vedadud_signals::Conversion::kWhole;
  vedadud_signals::Texts texts = vedadud_signals::Texts::kNone;
};

constexpr DriverRowFound DriverRow(const char* member) {
  for (const vedadud_signals::Pass& pass : vedadud_signals::kWritingOrder) {
    for (const vedadud_signals::SignalDef& row : pass) {
      if (SameText(row.key, member)) return {true, row.address, row.conversion, row.texts};
    }
  }
  return {};
}

constexpr bool KeySignalsInOrderAndWritten() {
  for (std::size_t i = 0; i < std::size(kKeySignals); ++i) {
    if (static_cast<std::size_t>(kKeySignals[i].signal) != i) return false;
    if (!DriverRow(kKeySignals[i].member).found) return false;
  }
  return true;
}

constexpr bool SetPointsShownByTheirRegister() {
  if (std::size(kSetPoints) != std::size(vedadud_commands::kSetPoints)) return false;
  for (const SetPointRow& row : kSetPoints) {
    const DriverRowFound shown = DriverRow(MemberOf(row.shown_by));
    if (!shown.found || shown.address != row.set_point.address ||
        shown.conversion != vedadud_signals::Conversion::kTenths) {
      return false;
    }
  }
  return true;
}

constexpr bool OnOffShownByItsRegister() {
  const DriverRowFound command = DriverRow(MemberOf(KeySignal::kOnOffCommand));
  const DriverRowFound state = DriverRow(MemberOf(KeySignal::kRunState));
  return command.found && command.address == vedadud_commands::kOnOffRegister &&
         command.texts == vedadud_signals::kRunTexts && state.found &&
         state.texts == vedadud_signals::kRunTexts &&
         vedadud_commands::kSwitchCommands[0].value == 1 &&
         vedadud_commands::kSwitchCommands[1].value == 0;
}

static_assert(KeySignalsInOrderAndWritten(),
              "every key signal is a member the driver writes, listed in the order of KeySignal");
static_assert(SetPointsShownByTheirRegister(),
              "each set-point is shown by the tenths member of the register it writes");
static_assert(OnOffShownByItsRegister(),
              "on/off is shown by its register with the run texts, on first");

}  // namespace checks

}  // namespace vedahost::device
