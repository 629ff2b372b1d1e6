// The on/off command 320: each signal id, the value it writes to the on/off
// register and the state that acknowledges the write. A plain table, so that
// the host runner names the same ids the device takes.
#pragma once

#include "driver/command_states.h"

namespace vedadud_commands {

struct SwitchCommand {
  const char* signal_id;
  unsigned short value;
  int ack_state;
};

constexpr int kOnOffRegister = 3510;
constexpr SwitchCommand kSwitchCommands[] = {
    {"140800280010", 1, kSwitchOnState},   // unit on
    {"140800300010", 0, kSwitchOffState},  // unit off
};

}  // namespace vedadud_commands
