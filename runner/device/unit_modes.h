// What the host must know of a unit's operating mode, read from its device
// settings the way the device reads them (framework/operating_mode.h).
#pragma once

#include <json/value.h>

#include "framework/operating_mode.h"

namespace vedahost {

// Whether the unit takes the on/off command as the bare signal id (rule-file
// mode, the default) rather than a JSON object with "signal_id". Settings the
// device will refuse count as the default: such a unit never starts.
inline bool TakesBareOnOffId(const Json::Value& device_settings) {
  const auto mode = operating_mode::Of(device_settings);
  return !mode || operating_mode::UsesIdMap(*mode);
}

}  // namespace vedahost
