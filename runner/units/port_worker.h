// The thread that serves one port: a TCP connection to one unit, or a serial
// line shared by the units on it, which take the line in turn.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "runner/base/stopper.h"
#include "runner/link/modbus_link.h"
#include "runner/units/unit_session.h"

class PortWorker {
 public:
  PortWorker(ModbusLink link, std::vector<UnitSession*> sessions)
      : link_(std::move(link)), sessions_(std::move(sessions)) {}

  ~PortWorker() { Join(); }
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // Starts the port's thread, which runs until every session has finished or
  // a stop is requested; between rounds it sleeps until the next one is due,
  // woken at once by a stop. Returns an empty text, or why the thread could
  // not be started (thread limit, memory).
  [[nodiscard]] std::string Start(const Stopper& stop);
  void Join();

 private:
  void Run(const Stopper& stop);

  ModbusLink link_;
  std::vector<UnitSession*> sessions_;
  std::thread thread_;
};
