// The settings a scratch device is made with to render a stored record: a
// mode that loads no rule file and reports nothing, so that rendering a stored
// record depends on nothing in the working directory.
#pragma once

#include <json/value.h>

namespace vedahost::device {

inline const Json::Value& ScratchDeviceSettings() {
  static const Json::Value settings = [] {
    constexpr int kQuietMode = 2;  // reports no alarms, reads no rule file
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = kQuietMode;
    return s;
  }();
  return settings;
}

}  // namespace vedahost::device
