// Small value types shared by the host framework and its plug-ins.
#pragma once

#include <string>

#include "host/host_api.h"

// Serial parity of a device's port.
enum EnumParity { PARITY_NONE = 0, PARITY_EVEN = 1, PARITY_ODD = 2 };

// One threshold result collected during a round and submitted to the host's
// alarm service in one batch (SMDVDevice::DoBatchCheckThreshold). Devices only
// hand the list over; the framework fills it.
struct HOST_API rule_value {
  std::string signal_id;
  std::string signal_name;
  float value = 0.0f;
  int level = 0;
  bool active = false;
};
