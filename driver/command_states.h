// Poll states of the control commands. A command sets its state when it
// starts and its write's acknowledgement state when the write is issued; the
// poll cycle reads the reply to the write in that state.
#pragma once

namespace vedadud_commands {

constexpr int kSingleWriteState = 206;    // raw single-register write, acknowledged here
constexpr int kMultipleWriteState = 210;  // raw multiple-register write, acknowledged here
constexpr int kSetPointState = 310;       // a set-point command before its write
constexpr int kSwitchState = 320;         // an on/off command before its write
constexpr int kSwitchOnState = 500;
constexpr int kSwitchOffState = 506;
constexpr int kTemperatureSetPointState = 600;
constexpr int kHumiditySetPointState = 602;

// States whose reply acknowledges a multiple-register write.
constexpr int kMultipleWriteAckStates[] = {kMultipleWriteState, kSwitchOnState, kSwitchOffState,
                                           kTemperatureSetPointState, kHumiditySetPointState};

}  // namespace vedadud_commands
