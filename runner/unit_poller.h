// Drives the rounds of one device over one Modbus link: starts a round, sends
// each request the device issues and hands it each reply, until the device
// has nothing more to ask.
#pragma once

#include <string>

#include "host/sp_modbus.h"
#include "runner/modbus_link.h"
#include "runner/runner_services.h"

class UnitPoller {
 public:
  UnitPoller(SPModbus& device, RunnerServices& services, ModbusLink& link)
      : device_(device), services_(services), link_(link) {}

  // Runs one round. Returns an empty text when the device completed it,
  // otherwise why the round was abandoned (the device has been told with
  // on_error and Reset).
  std::string RunRound();

 private:
  // Sends the device's requests until it has none left; empty text or why not.
  std::string Exchange();

  SPModbus& device_;
  RunnerServices& services_;
  ModbusLink& link_;
};
