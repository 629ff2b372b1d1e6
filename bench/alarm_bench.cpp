// The alarm service under many port threads: each thread serves units that
// report their 147 alarms every round and ask for their active count, as
// the live view does. Prints the median wall time per unit-round; nothing
// is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runner/store/alarm_service.h"

using namespace vedahost;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAlarms = 147;

double OneRun(int threads, int units, int rounds, const std::vector<std::string>& names) {
  AlarmService alarms(nullptr, {});
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::size_t seen = 0;
      for (int round = 0; round < rounds; ++round) {
        for (int u = t; u < units; u += threads) {
          const auto id = static_cast<std::uint32_t>(u + 1);
          for (int a = 0; a < kAlarms; ++a) {
            // A few alarms of each unit are active.
            alarms.Report(id, "05024", names[static_cast<std::size_t>(a)], a % 50 == 0, round);
          }
          seen += alarms.ActiveCount(id);
        }
      }
      if (seen == 0) std::abort();  // the counts are used
    });
  }
  for (auto& w : workers) w.join();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return us / (static_cast<double>(units) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<std::string> names;
  for (int a = 0; a < kAlarms; ++a) names.push_back("系统1-压缩机告警" + std::to_string(a));
  std::printf("alarm service: 147 reports and one active count per unit-round (medians of %d)\n",
              runs);
  struct Case {
    int threads, units, rounds;
  };
  for (const Case c : {Case{1, 1, 2000}, Case{8, 8, 500}, Case{64, 500, 20}, Case{500, 500, 20}}) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(OneRun(c.threads, c.units, c.rounds, names));
    std::sort(times.begin(), times.end());
    std::printf("  %3d threads, %3d units: %8.1f us per unit-round (wall, all threads)\n",
                c.threads, c.units, times[times.size() / 2]);
  }
  return 0;
}
