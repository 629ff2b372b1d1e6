#include "runner/units/unit_poller.h"

#include <exception>

UnitPoller::Round UnitPoller::RunRound() {
  if (std::string why = link_.Open(); !why.empty()) {
    return {link_.Stopped() ? Outcome::kStopped : Outcome::kFailed, why, true, {}};
  }
  const std::uint64_t before = services_.RecordsSent(device_);
  bool interrupted = false;
  std::optional<ModbusLink::Result> write;
  std::string why;
  try {
    device_.RefreshStatus();
    why = Exchange(interrupted, write);
  } catch (const std::exception& e) {
    device_.Reset();
    why = std::string("the device failed: ") + e.what();
  }
  if (!why.empty() && stopped_) return {Outcome::kStopped, why, false, write};
  if (!why.empty()) return {Outcome::kFailed, why, false, write};
  if (services_.RecordsSent(device_) != before) return {Outcome::kCompleted, {}, false, write};
  if (interrupted) return {Outcome::kInterrupted, {}, false, write};
  return {Outcome::kFailed, "the round ended without a record", false, write};
}

std::string UnitPoller::Exchange(bool& interrupted, std::optional<ModbusLink::Result>& write) {
  std::vector<std::uint8_t> reply;
  while (std::optional<ModbusRequest> request = services_.TakeRequest(device_)) {
    const ModbusLink::Result result = link_.Transact(*request, reply);
    if (request->IsWrite()) write = result;
    // A write's exception and a differing echo go to the device, which sets
    // its write status from them; a read gets nothing but an answer.
    const bool to_device =
        result.outcome == ModbusLink::Outcome::kAnswered ||
        (request->IsWrite() && (result.outcome == ModbusLink::Outcome::kEchoDiffers ||
                                result.outcome == ModbusLink::Outcome::kException));
    if (result.outcome == ModbusLink::Outcome::kStopped) {
      stopped_ = true;
      device_.Reset();  // the exchange ends; no request failed
      return result.why;
    }
    if (!to_device) {
      device_.on_error();
      device_.Reset();
      return result.why;
    }
    if (device_.process(reply.data(), reply.size()) < 0) {
      device_.Reset();
      return std::string("the device did not take the reply from ") + link_.Describe() + " to " +
             request->Name() + " " + std::to_string(request->address) + " (" +
             std::to_string(request->count) + ")";
    }
    if (!interrupted && between_requests_ && services_.HasRequest(device_)) {
      interrupted = between_requests_();
    }
  }
  return {};
}
