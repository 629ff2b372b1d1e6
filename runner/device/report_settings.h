// The report settings of the analogue signals, as vedahost reads them from the
// device settings' "reportSetting" object:
//
//   "reportSetting": {
//     "150600311010": {"absEnabled": true, "absDelta": 0.5, "periodEnabled": true,
//                      "periodMinutes": 5}
//   }
//
// Each member is a signal id; its object holds the fields of
// SMDVDevice::BAOSetting under their own names. A field left out keeps its
// default (off, 0).
#pragma once

#include <json/value.h>

#include <map>
#include <string>

#include "host/smd_vdevice.h"

namespace vedahost {

// Adds the entries of settings["reportSetting"] to `table`, replacing entries
// of the same id. Returns false and sets `why` (naming the member and field)
// when "reportSetting" is not an object, a member is not an object, a field
// is unknown or has the wrong type; `table` is then unchanged. Settings
// without "reportSetting" (or with null) leave `table` as it is.
bool LoadReportSettings(const Json::Value& settings,
                        std::map<std::string, SMDVDevice::BAOSetting>& table, std::string& why);

}  // namespace vedahost
