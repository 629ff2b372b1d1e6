// The line vedahost stops with when its device threw out of InitSetting.
#pragma once

#include <exception>
#include <string>

#include "host/smd_vdevice.h"

namespace vedahost {

// "rule file PATH: MESSAGE" when the device left while reading its rule file,
// otherwise "the device refused its settings: MESSAGE"; MESSAGE is the
// exception's own text.
std::string SettingsFailureMessage(const SMDVDevice& device, const std::exception& error);

}  // namespace vedahost
