// Cost of storing a record in the history file, as a port thread pays it and
// in all (until the record is on disk), over a fresh file per run. Prints
// medians of several runs; nothing is asserted.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/store/history_store.h"

using namespace vedahost;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Run {
  double handed_us = 0;  // per record, on the caller's thread
  double stored_us = 0;  // per record, until every record is written
  double cpu_us = 0;     // per record, CPU of the whole process (all threads)
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Run OneRun(const std::string& folder, int records) {
  const std::string path = folder + "/bench.sqlite";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  std::vector<unsigned char> record(700, 0x5a);
  Run run;
  HistoryStore store;
  if (std::string why = store.Open(path); !why.empty()) {
    std::fprintf(stderr, "history_bench: %s\n", why.c_str());
    std::exit(1);
  }
  const double cpu_start = CpuSeconds();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < records; ++i) {
    record[0] = static_cast<unsigned char>(i);
    store.SaveRecord(static_cast<std::uint32_t>(i % 100), 1000000 + i, record.data(),
                     record.size());
  }
  const Clock::time_point handed = Clock::now();
  store.Flush();
  const Clock::time_point stored = Clock::now();
  run.cpu_us = (CpuSeconds() - cpu_start) * 1e6 / records;
  run.handed_us = std::chrono::duration<double, std::micro>(handed - start).count() / records;
  run.stored_us = std::chrono::duration<double, std::micro>(stored - start).count() / records;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // A third argument names the folder of the file (default /tmp).
  const std::string folder = argc > 3 ? argv[3] : "/tmp";
  std::string pattern = folder + "/history-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  std::vector<double> handed, stored, cpu;
  for (int i = 0; i < runs; ++i) {
    const Run run = OneRun(pattern, records);
    handed.push_back(run.handed_us);
    stored.push_back(run.stored_us);
    cpu.push_back(run.cpu_us);
  }
  std::filesystem::remove_all(pattern);
  std::printf("history insert, %d records x %d runs (medians)\n", records, runs);
  std::printf("  on the caller's thread: %8.2f us per record\n", Median(handed));
  std::printf("  until stored:           %8.2f us per record\n", Median(stored));
  std::printf("  CPU, all threads:       %8.2f us per record\n", Median(cpu));
  return 0;
}
