// Drives the rounds of one device over one Modbus link: starts a round, sends
// each request the device issues and hands it each reply that answers the
// request, until the device has nothing more to ask.
#pragma once

#include <optional>
#include <string>

#include "host/sp_modbus.h"
#include "runner/link/modbus_link.h"
#include "runner/units/unit_host.h"

namespace vedahost {

class UnitPoller {
 public:
  enum class Outcome {
    kCompleted,    // the device handed over a record
    kInterrupted,  // ended without a record: a command's exchange, not a round
    kFailed,       // abandoned; the device has been told with on_error and Reset
    kStopped,      // the run's stop ended it; the device has been Reset, and
                   // nothing is known of the unit
  };
  // What a failed round met, as the outputs count failures.
  enum class Failure {
    kNone,
    kUnreachable,  // the link could not be opened
    kNoReply,      // the unit sent nothing in time
    kBadReply,     // anything else: a reply cut short or unusable, a lost
                   // connection, a device that did not take the reply
  };
  struct Round {
    Outcome outcome;
    std::string error;  // why, when failed
    Failure failure = Failure::kNone;
    // The write the round carried (a command's), and what became of it.
    std::optional<ModbusLink::Result> write;
  };

  UnitPoller(SPModbus& device, UnitHost& host, ModbusLink& link)
      : device_(device), host_(host), link_(link) {}

  // One round. A device that throws (a failing clock, say) fails the round
  // with its message; polling goes on at the next interval.
  Round RunRound();
  // The exchange of a command just issued to the device between rounds: its
  // write, and anything else the device asks, until it asks nothing more.
  // kInterrupted when it ended (kCompleted should the device hand over a
  // record meanwhile), kFailed with why when the link or the device failed.
  Round RunCommand();

 private:
  // Sends the device's requests until it has none left; empty text or why not.
  [[nodiscard]] std::string Exchange(std::optional<ModbusLink::Result>& write);
  // Runs `start` and the exchange that follows it; `no_record` is the outcome
  // when it ends well without a record.
  template <typename Start>
  Round Run(Start start, Outcome no_record, const char* no_record_why);

  SPModbus& device_;
  UnitHost& host_;
  ModbusLink& link_;
  bool stopped_ = false;              // the run's stop ended a request of the exchange
  Failure failure_ = Failure::kNone;  // what ended the exchange, when it failed
};

}  // namespace vedahost
