/*
 * Serves its sessions over one link from a single thread, one round at a time, picking the
 * unfinished session that is due first.
 */
#include "runner/port_worker.h"

void PortWorker::Start(const Stopper& stop) {
  // Captured by reference: `stop` must outlive the thread, so until Join returns.
  thread_ = std::thread([this, &stop] { Run(stop); });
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
    next->RunRound(link_);
  }
}
