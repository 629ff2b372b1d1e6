#include "runner/units/unit_poller.h"

#include <exception>

namespace vedahost {

template <typename Start>
UnitPoller::Round UnitPoller::Run(Start start, Outcome no_record, const char* no_record_why) {
  stopped_ = false;
  failure_ = Failure::kBadReply;
  if (std::string why = link_.Open(); !why.empty()) {
    host_.TakeRequest();  // a command's write is not kept for a later exchange
    return {link_.Stopped() ? Outcome::kStopped : Outcome::kFailed, why, Failure::kUnreachable, {}};
  }
  host_.TakeRecordHandedOver();  // only a record of this exchange counts
  std::optional<ModbusLink::Result> write;
  std::string why;
  try {
    start();
    why = Exchange(write);
  } catch (const std::exception& e) {
    device_.Reset();
    why = std::string("the device failed: ") + e.what();
  }
  if (!why.empty() && stopped_) return {Outcome::kStopped, why, Failure::kNone, write};
  if (!why.empty()) return {Outcome::kFailed, why, failure_, write};
  if (host_.TakeRecordHandedOver()) return {Outcome::kCompleted, {}, Failure::kNone, write};
  if (no_record == Outcome::kFailed) {
    return {Outcome::kFailed, no_record_why, Failure::kBadReply, write};
  }
  return {no_record, {}, Failure::kNone, write};
}

UnitPoller::Round UnitPoller::RunRound() {
  return Run([this] { device_.RefreshStatus(); }, Outcome::kFailed,
             "the round ended without a record");
}

UnitPoller::Round UnitPoller::RunCommand() {
  // Nothing to start: the command's request already waits in the services.
  return Run([] {}, Outcome::kInterrupted, "");
}

std::string UnitPoller::Exchange(std::optional<ModbusLink::Result>& write) {
  std::vector<std::uint8_t> reply;
  while (std::optional<ModbusRequest> request = host_.TakeRequest()) {
    const ModbusLink::Result result = link_.Transact(*request, reply);
    if (request->IsWrite()) write = result;
    if (result.outcome == ModbusLink::Outcome::kStopped) {
      stopped_ = true;
      device_.Reset();  // the exchange ends; no request failed
      return result.why;
    }
    // A write's exception and a differing echo go to the device, which sets
    // its write status from them; a read gets nothing but an answer.
    const bool to_device =
        result.outcome == ModbusLink::Outcome::kAnswered ||
        (request->IsWrite() && (result.outcome == ModbusLink::Outcome::kEchoDiffers ||
                                result.outcome == ModbusLink::Outcome::kException));
    if (!to_device) {
      failure_ = result.outcome == ModbusLink::Outcome::kNoReply && result.silence
                     ? Failure::kNoReply
                     : Failure::kBadReply;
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
  }
  return {};
}

}  // namespace vedahost
