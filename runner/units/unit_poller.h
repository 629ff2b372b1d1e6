// Drives the rounds of one device over one Modbus link: starts a round, sends
// each request the device issues and hands it each reply that answers the
// request, until the device has nothing more to ask.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/sp_modbus.h"
#include "runner/link/modbus_link.h"
#include "runner/units/runner_services.h"

class UnitPoller {
 public:
  enum class Outcome {
    kCompleted,    // the device handed over a record
    kInterrupted,  // a command took the port before the round completed
    kFailed,       // abandoned; the device has been told with on_error and Reset
    kStopped,      // the run's stop ended it; the device has been Reset, and
                   // nothing is known of the unit
  };
  struct Round {
    Outcome outcome;
    std::string error;         // why, when failed
    bool unreachable = false;  // the link could not be opened
    // The write the round carried (a command's), and what became of it.
    std::optional<ModbusLink::Result> write;
  };

  UnitPoller(SPModbus& device, RunnerServices& services, ModbusLink& link)
      : device_(device), services_(services), link_(link) {}

  // Called between two requests of a round, on the port's thread. Returns
  // true when it issued a command (which replaces the round's next request).
  void SetBetweenRequests(std::function<bool()> hook) { between_requests_ = std::move(hook); }

  // One round. A device that throws (a failing clock, say) fails the round
  // with its message; polling goes on at the next interval.
  Round RunRound();

 private:
  // Sends the device's requests until it has none left; empty text or why not.
  [[nodiscard]] std::string Exchange(bool& interrupted, std::optional<ModbusLink::Result>& write);

  SPModbus& device_;
  RunnerServices& services_;
  ModbusLink& link_;
  std::function<bool()> between_requests_;
  bool stopped_ = false;  // the run's stop ended a request of the round
};
