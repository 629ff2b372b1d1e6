// The set-points the host may write with command 310: each signal id, its
// holding register (in tenths of the value's unit), the values it takes
// (inclusive, at most one decimal) and the state that acknowledges its write.
// A plain table, so that the host runner can check a command before it is
// given.
#pragma once

#include "driver/command_states.h"

namespace vedadud_commands {

struct SetPoint {
  const char* signal_id;
  int address;
  double minimum;
  double maximum;
  int ack_state;
};

constexpr SetPoint kSetPoints[] = {
    {"150800310010", 3501, 18.0, 40.0, kTemperatureSetPointState},  // return-air temperature
    {"150800340010", 3505, 10.0, 95.0, kHumiditySetPointState},     // return-air humidity
};

}  // namespace vedadud_commands
