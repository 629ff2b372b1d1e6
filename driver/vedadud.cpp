/*
 * Polls one unit over Modbus as a state machine: pollState_ names the reply awaited, and
 * process_payload() handles each reply by it. RefreshStatus() sends the first request; each stored
 * block then triggers the next request, until RoundDone() closes the round. Write acknowledgements
 * arrive through the same pollState_ and end up as writeStatus_. Get_Value() only tells, by its
 * exception text, how fresh the data is.
 */
#include "driver/vedadud.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "driver/command_states.h"
#include "driver/poll_plan.h"

namespace {

// Commands that hand out the data document.
constexpr int kExportTextCode = 801;
constexpr int kExportAddressCode = 803;

using vedadud_commands::kSingleWriteState;
// A multiple-register write is acknowledged with its function code.
constexpr int kWriteRegistersEcho = 16;
// Data completed more than this long ago has timed out.
const boost::posix_time::time_duration kDataLifetime = boost::posix_time::microseconds(60999999);

bool IsMultipleWriteState(int state) {
  for (int s : vedadud_commands::kMultipleWriteAckStates) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

vedadud::vedadud() {
  deviceType_ = "vedadud";
  baudRate_ = 9600;
  useControllerDb_ = 1;
}

vedadud::~vedadud() = default;

std::string vedadud::Get_Value(unsigned int, const std::string&) const {
  if (!dataReady_) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = LocalTimeNow();
  // Special time values are sorted out before the subtraction, so only a real time stamp reaches
  // the age test.
  if (dataTime_.is_not_a_date_time() || dataTime_.is_neg_infinity()) {
    throw std::out_of_range("数据已超时");
  }
  if (dataTime_.is_pos_infinity()) throw std::out_of_range("不支持变量");
  // The test is strict: data exactly 60.999999 s old still counts as current, data 61 s old does
  // not.
  if (now - dataTime_ > kDataLifetime) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

int vedadud::DeviceIoControl(int code, const void* in, int in_length, void* out, int out_capacity,
                             int& out_length) {
  std::cout << "vedadud::DeviceIoControl " << code << std::endl;
  switch (code) {
    case vedadud_commands::kSingleWriteState:
      return WriteRegister(in, in_length);
    case vedadud_commands::kMultipleWriteState:
      return WriteRegisters(in, in_length);
    case vedadud_commands::kSetPointState:
      return WriteSetPoint(code, in, in_length, out, out_capacity, out_length);
    case vedadud_commands::kSwitchState:
      return SwitchUnit(code, in, in_length, out, out_capacity, out_length);
    case kExportTextCode:
      return ExportDocumentText(out, out_capacity, out_length);
    case kExportAddressCode:
      return ExportDocumentAddress(out, out_capacity, out_length);
    default:
      // Any code not listed above, known or not, ends up here.
      return QueryWriteStatus(code, in, in_length, out, out_capacity, out_length);
  }
}

int vedadud::InitSetting(const Json::Value& settings) {
  data_.data_id = DataId();
  return UniDataDevice::InitSetting(settings);
}

int vedadud::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  pollState_ = vedadud_poll::kFirstState;
  // The table kind of step 0 is not consulted, so the first step has to be a register block.
  const vedadud_poll::PollStep& first = vedadud_poll::kSteps[0];
  modbus_read_registers(first.first, first.count);
  return 1;
}

int vedadud::process_payload(tab_type, unsigned long) {
  const int state = pollState_;
  if (state >= vedadud_poll::kFirstState && state <= vedadud_poll::kLastState) {
    return TakeRoundStep(state);
  }
  if (state == kSingleWriteState || IsMultipleWriteState(state)) {
    TakeAcknowledgement(state);
    Reset();
    return 0;
  }
  // In any other state the reply is ignored: nothing is stored and pollState_ stays.
  return 1;
}

int vedadud::TakeRoundStep(int state) {
  using vedadud_poll::Table;
  // States are consecutive and index the plan directly: with a first state of 11, state 13 uses
  // kSteps[2].
  const vedadud_poll::PollStep& step = vedadud_poll::kSteps[state - vedadud_poll::kFirstState];
  unsigned char* block = reinterpret_cast<unsigned char*>(&data_) + step.offset;
  if (step.table == Table::kRegisters) {
    std::memcpy(block, registerTable_.data(), step.size);
  } else {
    // The bit table is as long as the largest read so far; a reply to this
    // step's read made it at least this long, but a step reached some other
    // way must not copy past its end.
    if (bitTable_.size() < step.size) bitTable_.resize(step.size);
    std::memcpy(block, bitTable_.data(), step.size);
  }

  if (state == vedadud_poll::kLastState) {
    RoundDone();
    return 0;
  }
  // The state moves on together with the request, so the next reply lands in the next step's
  // block.
  pollState_ = state + 1;
  const vedadud_poll::PollStep& next = vedadud_poll::kSteps[state + 1 - vedadud_poll::kFirstState];
  if (next.table == Table::kRegisters) {
    modbus_read_registers(next.first, next.count);
  } else {
    modbus_read_bits(next.first, next.count);
  }
  return 1;
}

// A single write must echo expectedEcho_ in register 0. A multiple write needs 16 there and the
// count in register 1: with 3 expected, {16, 3} gives status 1 and {16, 2} gives 3.
void vedadud::TakeAcknowledgement(int state) {
  if (state == kSingleWriteState) {
    writeStatus_ = registerTable_[0] == expectedEcho_ ? 1 : 3;
  } else if (registerTable_[0] == kWriteRegistersEcho) {
    writeStatus_ = registerTable_[1] == expectedEcho_ ? 1 : 3;
  } else {
    writeStatus_ = 3;
  }
}
