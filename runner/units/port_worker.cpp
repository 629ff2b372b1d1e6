#include "runner/units/port_worker.h"

#include <new>
#include <system_error>

#include "runner/base/output.h"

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

void PortWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void PortWorker::Run(const Stopper& stop) {
  while (!stop.Requested()) {
    UnitSession* next = nullptr;
    for (UnitSession* session : sessions_) {
      if (!session->Finished() && (next == nullptr || session->NextStart() < next->NextStart())) {
        next = session;
      }
    }
    if (next == nullptr) return;
    if (stop.WaitUntil(next->NextStart())) return;
    link_.SetUnit(next->Config().unit);
    const UnitLogScope unit(next->Tag());  // the driver's lines meanwhile are this unit's
    next->RunRound(link_);
  }
}
