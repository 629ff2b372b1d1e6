// The set-points command 310 writes, from the device's own table, and the
// check of a 310's input against them where the command was given (the
// command line, a site file), before any unit is polled. Commands from the
// page and MQTT go to the device with it unmade: the device checks them.
#pragma once

#include <string>

#include "driver/set_points.h"

// The set-point of `signal_id`, or null when the device writes none.
const vedadud_commands::SetPoint* FindSetPoint(const std::string& signal_id);

// "150800310010, 150800340010": the signal ids a 310 may name.
std::string SetPointIds();

// Returns an empty text when command `code` is no 310, or when its `input`
// names a set-point's "signal_id" and a "SetValue" the device takes: a
// number, or a text that is one, within the set-point's range (inclusive)
// with at most one decimal. Otherwise why not, as one line that quotes the
// input. An input that is no command at all is left to ControlQueue::Check.
[[nodiscard]] std::string SetPointCheck(int code, const std::string& input);
