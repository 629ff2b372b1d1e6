// The live view of a site run: instead of a line per unit per round, which
// nobody can read at a site of hundreds of units, a line every few seconds
// with how many units are polling and failing and how many alarms are
// active. Alarm raised and cleared lines come from the alarm service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/store/round_board.h"

namespace vedahost {

class SiteSummary {
 public:
  // Active alarms of one unit.
  using ActiveCount = std::function<std::size_t(std::uint32_t data_id)>;

  SiteSummary(const RoundBoard& board, ActiveCount active, std::ostream& out,
              std::chrono::milliseconds every)
      : board_(board), active_(std::move(active)), out_(out), every_(every) {}
  ~SiteSummary() { Stop(); }

  // Writes a line every `every` on a thread of its own, until Stop. Returns
  // an empty text, or why the thread could not be started.
  std::string Start();
  void Stop() EXCLUDES(mutex_);

  // The line for the units' views, without the time.
  static std::string Line(const std::vector<RoundBoard::View>& units, const ActiveCount& active);

 private:
  void Run() EXCLUDES(mutex_);

  const RoundBoard& board_;
  ActiveCount active_;
  std::ostream& out_;
  std::chrono::milliseconds every_;
  Mutex mutex_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vedahost
