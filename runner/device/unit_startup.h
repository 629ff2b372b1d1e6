// What vedahost checks and says about a unit before its device starts: the
// inputs the device would read without bounds, the settings keys nobody
// reads, and, in one plain line, the mode the unit runs in and what it
// reports.
#pragma once

#include <set>
#include <string>

#include "host/provider.h"
#include "runner/config/site_config.h"

namespace vedahost {

class UnitStartup {
 public:
  // `device_type` is the devices' type name, which the rule-file search uses.
  explicit UnitStartup(std::string device_type) : device_type_(std::move(device_type)) {}

  // Before the device of `unit` reads its settings, in the directory it will
  // search: refuses a rule file it would read (mode 1) that is a pipe, a
  // device or above kInputFileLimit, and warns on standard error once per
  // unknown top-level settings key (and unknown "appSetting" key). Sets
  // `mode_line` to the line that says the unit's mode and what follows from
  // it, to be said once the device has started (empty when the settings
  // are such that the device will refuse them). Returns why the unit cannot
  // start, or an empty text.
  [[nodiscard]] std::string Prepare(const UnitConfig& unit, std::string& mode_line);

 private:
  void WarnUnknownKeys(const UnitConfig& unit);
  // Mode 5: one line per "thresholdSetting" entry that names no signal of
  // the document, lacks a field, or has a field the device does not read.
  // The device's reading of the entries is not changed.
  void WarnThresholdEntries(const UnitConfig& unit);
  [[nodiscard]] std::string RuleFileLine(const UnitConfig& unit, std::string& mode_line) const;

  std::string device_type_;
  std::set<std::string> warned_;  // origin and key of each warning given
};

// The type name of the devices `provider` makes ("vedadud").
std::string DeviceTypeOf(SMDSPDeviceProvider& provider);

}  // namespace vedahost
