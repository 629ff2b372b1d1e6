#include "runner/units/port_worker.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "runner/base/std_streams.h"

namespace vedahost {

std::string PortWorker::Start(const Stopper& stop) {
  try {
    thread_ = std::thread([this, &stop] { Run(stop); });
  } catch (const std::system_error& e) {
    return std::string("cannot start a port thread: ") + e.code().message() +
           " (limit of processes and threads, ulimit -u, or memory)";
  } catch (const std::bad_alloc&) {
    return "cannot start a port thread: out of memory";
  }
  return {};
}

void PortWorker::RunOn(EventLoop& loop, const Stopper& stop) {
  loop.Add([this, &stop](Waiter::Host& host) {
    link_.ParkOn(&host);
    pause_.ParkOn(&host);
    Run(stop);
  });
}

void PortWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

UnitSession* PortWorker::CommandTaker(UnitSession::Clock::time_point round_due) const {
  const bool round_is_due = UnitSession::Clock::now() >= round_due;
  for (UnitSession* session : sessions_) {
    if (session->CommandDue() && (!round_is_due || session->GapUnused())) return session;
  }
  return nullptr;
}

void PortWorker::Serve(UnitSession& session, bool round) {
  link_.SetUnit(session.Config().unit);
  {
    const UnitLogScope unit(session.Tag());  // the driver's lines meanwhile are this unit's
    if (round) {
      session.RunRound(link_);
    } else {
      session.RunCommand(link_);
    }
  }
  // A unit kept waiting by its neighbours on the line is seen too.
  for (UnitSession* other : sessions_) other->CheckRoundsCompleting();
}

void PortWorker::Run(const Stopper& stop) {
  RunRounds(stop);
  // The port's connection ends with its work (a stop, or every session
  // done), not when the run is taken down after every port has ended.
  link_.Close();
}

void PortWorker::RunRounds(const Stopper& stop) {
  pause_.WatchStop(&stop);
  while (!stop.Requested()) {
    UnitSession* next = nullptr;
    for (UnitSession* session : sessions_) {
      if (!session->Finished() && (next == nullptr || session->NextStart() < next->NextStart())) {
        next = session;
      }
    }
    if (next == nullptr) return;
    for (UnitSession* session : sessions_) session->DropExpiredCommands();
    if (UnitSession* taker = CommandTaker(next->NextStart())) {
      Serve(*taker, false);
      continue;
    }
    const auto now = UnitSession::Clock::now();
    if (now < next->NextStart()) {
      const auto wake =
          look_for_commands_ ? std::min(next->NextStart(), now + kCommandLook) : next->NextStart();
      if (!pause_.SleepUntil(wake)) return;
      continue;  // a round due now, or a command given meanwhile
    }
    Serve(*next, true);
  }
}

}  // namespace vedahost
