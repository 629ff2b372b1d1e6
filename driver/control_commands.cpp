// Control commands from the host: raw register writes, the two set-points,
// unit on and off, and the write status query. A command only issues its
// write; the unit's acknowledgement arrives through the poll cycle and sets
// the write status.
#include <json/reader.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "driver/command_states.h"
#include "driver/set_points.h"
#include "driver/switch_commands.h"
#include "driver/vedadud.h"
#include "framework/operating_mode.h"
#include "host/json_nesting.h"
#include "host/modbus_pdu.h"

namespace {

using vedadud_commands::kMultipleWriteState;
using vedadud_commands::kSetPoints;
using vedadud_commands::kSetPointState;
using vedadud_commands::kSingleWriteState;
using vedadud_commands::kSwitchState;
using vedadud_commands::SetPoint;

using vedadud_commands::kOnOffRegister;
using vedadud_commands::kSwitchCommands;
using vedadud_commands::SwitchCommand;

template <typename Row, std::size_t N>
const Row* FindSignal(const Row (&table)[N], const std::string& signal_id) {
  for (const Row& row : table) {
    if (signal_id == row.signal_id) return &row;
  }
  return nullptr;
}

// The input of a text command, or false when there is no readable text.
bool InputText(const void* in, int in_length, std::string& text) {
  if (in_length < 0 || (in == nullptr && in_length != 0)) return false;
  text.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_length));
  return true;
}

std::uint16_t InputWord(const void* in, int index) {
  std::uint16_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(in) + 2 * index, sizeof word);
  return word;
}

// A command's JSON text is a small object: anything longer or deeper than
// these cannot be a command, and is not handed to the reader, whose own depth
// limit throws (and whose recursion is bounded only by that limit).
constexpr std::size_t kMaxJsonBytes = 64 * 1024;
constexpr int kMaxJsonNesting = 64;

// False, like any text that does not parse, for a text too long or too deep
// to be a command, and for one the reader gives up on by throwing.
bool ParseJson(const std::string& text, Json::Value& root) {
  if (text.size() > kMaxJsonBytes || json_nesting::Depth(text, kMaxJsonNesting) > kMaxJsonNesting)
    return false;
  try {
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), root);
  } catch (const std::exception&) {
    return false;
  }
}

// "SetValue" as a number: a JSON number, or a text that is a number and
// nothing else. False for anything else.
bool SetValueOf(const Json::Value& value, double& number) {
  if (value.isString()) {
    const std::string text = value.asString();
    const char* begin = text.c_str();
    char* end = nullptr;
    number = std::strtod(begin, &end);
    return end != begin && static_cast<std::size_t>(end - begin) == text.size();
  }
  if (value.isInt() || value.isUInt() || value.isInt64() || value.isUInt64() || value.isDouble()) {
    number = value.asDouble();
    return true;
  }
  return false;
}

// A signal id as the JSON library gives it as text, or false when the member
// is not a scalar.
bool SignalIdOf(const Json::Value& value, std::string& signal_id) {
  if (value.isArray() || value.isObject()) return false;
  signal_id = value.isNull() ? std::string() : value.asString();
  return true;
}

}  // namespace

void vedadud::WriteOneRegister(int ack_state, int address, unsigned short value) {
  pollState_ = ack_state;
  writeStatus_ = -1;
  expectedEcho_ = 1;  // the count a multiple-register write of one register echoes
  OpenPort();
  modbus_write_registers(address, 1, &value);
}

int vedadud::RejectCommand() {
  writeStatus_ = 3;
  Reset();
  return -1;
}

int vedadud::RefuseInput() {
  writeStatus_ = 3;
  return -1;
}

int vedadud::WriteRegister(const void* in, int in_length) {
  if (in == nullptr || in_length < 4) return RefuseInput();
  pollState_ = kSingleWriteState;
  writeStatus_ = -1;
  OpenPort();
  const std::uint16_t address = InputWord(in, 0);
  const std::uint16_t value = InputWord(in, 1);
  expectedEcho_ = value;
  modbus_write_register(address, value);
  return 0;
}

int vedadud::WriteRegisters(const void* in, int in_length) {
  if (in == nullptr || in_length < 4) return RefuseInput();
  const int count = in_length / 2 - 1;
  if (count > modbus_pdu::kMaxWriteRegisters) return RefuseInput();
  pollState_ = kMultipleWriteState;
  writeStatus_ = -1;
  OpenPort();
  expectedEcho_ = count;
  std::uint16_t values[modbus_pdu::kMaxWriteRegisters];
  for (int i = 0; i < count; ++i) values[i] = InputWord(in, i + 1);
  modbus_write_registers(InputWord(in, 0), count, values);
  return 0;
}

int vedadud::WriteSetPoint(int code, const void* in, int in_length, void* out, int out_capacity,
                           int& out_length) {
  std::string text;
  if (!InputText(in, in_length, text)) return RefuseInput();
  pollState_ = kSetPointState;
  writeStatus_ = -1;
  OpenPort();

  Json::Value root;
  if (!ParseJson(text, root)) return -1;
  if (!root.isObject()) return RejectCommand();
  if (!root.isMember("signal_id") || root["signal_id"].isNull()) {
    return SMDVDevice::DeviceIoControl(code, in, in_length, out, out_capacity, out_length);
  }
  std::string signal_id;
  if (!SignalIdOf(root["signal_id"], signal_id)) return RejectCommand();
  const SetPoint* set_point = FindSignal(kSetPoints, signal_id);
  if (set_point == nullptr) return RejectCommand();

  double value = 0.0;
  if (!SetValueOf(root["SetValue"], value)) return RejectCommand();
  // Written as written; a NaN fails here too.
  if (!(value >= set_point->minimum && value <= set_point->maximum)) return RejectCommand();
  const auto raw = static_cast<unsigned short>(value * 10 + 0.5);
  if (std::fabs(value * 10 - raw) > 0.000001) return RejectCommand();  // over one decimal

  WriteOneRegister(set_point->ack_state, set_point->address, raw);
  return SMDVDevice::DeviceIoControl(code, in, in_length, out, out_capacity, out_length);
}

int vedadud::SwitchUnit(int code, const void* in, int in_length, void* out, int out_capacity,
                        int& out_length) {
  std::string text;
  if (!InputText(in, in_length, text)) return RefuseInput();
  pollState_ = kSwitchState;
  writeStatus_ = -1;
  OpenPort();

  std::string signal_id;
  if (operating_mode::UsesIdMap(b_mode_)) {
    signal_id = text;
  } else {
    Json::Value root;
    if (!ParseJson(text, root)) return -1;
    if (!root.isObject() || !SignalIdOf(root["signal_id"], signal_id)) return RejectCommand();
  }
  const SwitchCommand* command = FindSignal(kSwitchCommands, signal_id);
  if (command == nullptr) return RejectCommand();

  WriteOneRegister(command->ack_state, kOnOffRegister, command->value);
  return SMDVDevice::DeviceIoControl(code, in, in_length, out, out_capacity, out_length);
}

int vedadud::QueryWriteStatus(int code, const void* in, int in_length, void* out, int out_capacity,
                              int& out_length) {
  if (out != nullptr && out_capacity >= static_cast<int>(sizeof writeStatus_)) {
    std::memcpy(out, &writeStatus_, sizeof writeStatus_);
    out_length = sizeof writeStatus_;
  } else {
    out_length = 0;
  }
  return SMDVDevice::DeviceIoControl(code, in, in_length, out, out_capacity, out_length);
}
