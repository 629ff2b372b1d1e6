#include "runner/port_worker.h"

#include <algorithm>
#include <chrono>

void PortWorker::Start(const std::atomic<bool>& stop) {
  thread_ = std::thread([this, &stop] { Run(stop); });
}

void PortWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void PortWorker::Run(const std::atomic<bool>& stop) {
  using Clock = UnitSession::Clock;
  while (!stop) {
    UnitSession* next = nullptr;
    for (UnitSession* session : sessions_) {
      if (!session->Finished() && (next == nullptr || session->NextStart() < next->NextStart())) {
        next = session;
      }
    }
    if (next == nullptr) return;
    // Sleep in short steps so that a stop signal is seen promptly.
    while (!stop && Clock::now() < next->NextStart()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(next->NextStart() - Clock::now(),
                                                            std::chrono::milliseconds(50)));
    }
    if (stop) return;
    link_.SetUnit(next->Config().unit);
    next->RunRound(link_);
  }
}
