/*
 * Counts the units' states from the round board and writes them as one line per interval, on a
 * thread that Start creates and Stop joins. The thread and Stop share stop_ under mutex_. It is
 * not reset, so an object runs only once.
 */
#include "runner/outputs/console/site_summary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>
#include <system_error>

#include "runner/base/local_time.h"

namespace vedahost {

namespace {

// Failing units named in the line; the rest are counted.
constexpr std::size_t kNamedFailing = 5;

std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

std::string SiteSummary::Line(const std::vector<RoundBoard::View>& units,
                              const ActiveCount& active) {
  std::size_t polling = 0;
  std::size_t waiting = 0;
  std::size_t alarms = 0;
  std::vector<std::string> failing;
  for (const RoundBoard::View& v : units) {
    // Failing comes first, so a unit that has completed rounds but now fails is not counted as
    // polling. Each unit falls into exactly one of the three groups.
    if (v->failing) {
      failing.push_back(v->Label());
    } else if (v->rounds_completed > 0) {
      ++polling;
    } else {
      ++waiting;
    }
    if (active) alarms += active(v->data_id);
  }
  std::ostringstream line;
  line << Plural(units.size(), "unit") << ": " << polling << " polling, " << failing.size()
       << " failing";
  // Seven failing units a to g give " (a, b, c, d, e, 2 more)".
  for (std::size_t i = 0; i < failing.size() && i < kNamedFailing; ++i) {
    line << (i == 0 ? " (" : ", ") << failing[i];
  }
  if (failing.size() > kNamedFailing) line << ", " << failing.size() - kNamedFailing << " more";
  if (!failing.empty()) line << ")";
  if (waiting > 0) line << ", " << waiting << " not yet polled";
  line << ", " << Plural(alarms, "alarm") << " active";
  return line.str();
}

std::string SiteSummary::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start the live view's thread: ") + e.code().message();
  }
  return {};
}

void SiteSummary::Stop() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so that Run cannot miss the signal between testing the flag and going
    // to sleep.
    stop_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void SiteSummary::Run() {
  MutexLock lock(mutex_);
  // The first line comes after one full interval. The mutex is held while a line is written, so
  // Stop waits for that line to end.
  while (!wake_.WaitFor(mutex_, every_, [this]() REQUIRES(mutex_) { return stop_; })) {
    out_ << "site at " + LocalTimeNow() + ": " + Line(board_.All(), active_) + "\n" << std::flush;
  }
}

}  // namespace vedahost
