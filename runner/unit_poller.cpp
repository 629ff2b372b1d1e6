/*
 * Runs one round of a device: opens the link, has the device refresh, and passes each reply back
 * until no request is left. A round counts as completed only when the device's count of sent
 * records has changed; exchanges that went well are not enough.
 */
#include "runner/unit_poller.h"

UnitPoller::Round UnitPoller::RunRound() {
  if (std::string why = link_.Open(); !why.empty()) return {Outcome::kFailed, why, true};
  const std::uint64_t before = services_.RecordsSent(device_);
  device_.RefreshStatus();
  bool interrupted = false;
  if (std::string why = Exchange(interrupted); !why.empty()) return {Outcome::kFailed, why};
  if (services_.RecordsSent(device_) != before) return {Outcome::kCompleted, {}};
  if (interrupted) return {Outcome::kInterrupted, {}};
  return {Outcome::kFailed, "the round ended without a record"};
}

std::string UnitPoller::Exchange(bool& interrupted) {
  std::vector<std::uint8_t> reply;
  while (std::optional<ModbusRequest> request = services_.TakeRequest(device_)) {
    if (std::string why = link_.Transact(modbus_pdu::BuildRequest(*request), reply); !why.empty()) {
      device_.on_error();
      device_.Reset();
      return why;
    }
    if (device_.process(reply.data(), reply.size()) < 0) {
      device_.Reset();
      return std::string("the reply from ") + link_.Describe() + " does not answer " +
             request->Name() + " " + std::to_string(request->address) + " (" +
             std::to_string(request->count) + ")";
    }
    // The callback is asked only while another request waits, and no more once it has returned
    // true, so at most one interruption happens in a round.
    if (!interrupted && between_requests_ && services_.HasRequest(device_)) {
      interrupted = between_requests_();
    }
  }
  return {};
}
