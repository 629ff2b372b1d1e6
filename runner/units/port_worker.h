// What serves one port: a TCP connection to one unit, or a serial line shared
// by the units on it, which take the line in turn. It runs on a thread of its
// own (Start), or as a task of an event loop (RunOn), which serves many TCP
// ports on one thread; the work, and every call into the units' devices, is
// the same either way, made by one thread at a time in the same order.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runner/base/stopper.h"
#include "runner/link/event_loop.h"
#include "runner/link/modbus_link.h"
#include "runner/units/unit_session.h"

namespace vedahost {

class PortWorker {
 public:
  PortWorker(ModbusLink link, std::vector<UnitSession*> sessions)
      : link_(std::move(link)), sessions_(std::move(sessions)) {}

  ~PortWorker() { Join(); }
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // Starts the port's thread, which runs until every session has finished or
  // a stop is requested. Rounds start at their units' intervals; between them
  // the thread runs the units' commands while no round is due (the first
  // after a unit's round even when one is), at most
  // UnitSession::kCommandsPerGap per unit between two of its rounds, and
  // otherwise sleeps, looking for commands every kCommandLook and woken at
  // once by a stop. Returns an empty text, or why the thread could not be
  // started (thread limit, memory).
  [[nodiscard]] std::string Start(const Stopper& stop);
  void Join();
  // Makes the port a task of `loop` (not yet started), which then runs what
  // Start's thread would, every wait of it (the link's, the pause between
  // rounds) parked on the loop.
  void RunOn(EventLoop& loop, const Stopper& stop);
  // Whether commands can be given while the port sleeps (an output takes
  // them from another thread): then it looks for them every kCommandLook.
  // Without such an output every command was queued before the start, and
  // the port, which sees them at each of its steps, sleeps until its next
  // round: a unit's only wake-ups are its rounds. Set before the start.
  void LookForCommands(bool look) { look_for_commands_ = look; }

 private:
  void Run(const Stopper& stop);
  void RunRounds(const Stopper& stop);
  // A session whose command may take the port before `round_due`, or null.
  UnitSession* CommandTaker(UnitSession::Clock::time_point round_due) const;
  void Serve(UnitSession& session, bool round);

  // How soon a command given while the port sleeps is taken up.
  static constexpr std::chrono::milliseconds kCommandLook{50};

  bool look_for_commands_ = true;
  ModbusLink link_;
  Waiter pause_;  // between rounds
  std::vector<UnitSession*> sessions_;
  std::thread thread_;
};

}  // namespace vedahost
