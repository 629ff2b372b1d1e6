// The compact history on vedasim's drifting unit at a 1 s interval: bytes of
// file per stored round (before: every record whole, as files of version 2;
// after: groups), the writer's CPU per record, the newest record found at
// start on files of an hour and of a day, a day's trend of one signal thinned
// to 300 points, and zstd against zlib on the same group bodies. Records come
// from the driver itself, polling vedasim's unit model one second apart.
// Prints medians; nothing is asserted.
//
//   compact_history_bench [ROUNDS (default 86400)] [UNITS (default 1)] [FOLDER (default /tmp)]
//                         [UNIT SECONDS A ROUND (default 60, as vedasim's default --time-scale
//                          polled every second)]
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "driver/poll_plan.h"
#include "runner/store/history_store.h"
#include "runner/store/record_group.h"
#include "runner/store/sqlite_record_history.h"
#include "sim/unit_model.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

using namespace vedahost;

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so the caller's values keep their order. Needs at least one value. An even
// count gives the upper of the two middle values: the six CPU figures main collects give index 3,
// the fourth smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// User plus system time of all threads of the process, so work a store does away from the calling
// thread counts as well. Callers take the difference of two readings.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the records the device saves, and nothing else.
class RecordingHost : public FakeHost {
 public:
  // Nothing is sent from here: the request is just kept, and SimulatedRounds::Next hands the
  // device its replies.
  void SubmitRequest(SPModbus&, const ModbusRequest& request) override { pending = request; }
  void SendSP(SMDVDevice&, int, const unsigned char*, unsigned long, bool) override {}
  void SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned long length) override {
    // Replaces what was there, so if a round saved twice the later record would stand.
    saved.assign(data, data + length);
  }
  void CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                          const std::string&, const std::string&, bool, unsigned short) override {}
  bool DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&) override { return false; }
  void Reset(SMDSPDevice&) override { pending.reset(); }
  std::vector<unsigned char> saved;
};

// The driver polling vedasim's unit model, one unit second per round.
class SimulatedRounds {
 public:
  SimulatedRounds(std::uint64_t seed, std::uint64_t unit_seconds)
      : model_(seed), unit_seconds_(unit_seconds) {
    // The host goes to the controller and the controller to the device, so they are made in this
    // order before Init.
    host_ = std::make_shared<RecordingHost>();
    controller_ = std::make_shared<SMDController>(host_);
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 2;
    device_.Init(controller_, 1, settings);
    // Both readers capture this, so the object must stay where it was built. An address the model
    // has no value for reads as 0 here, or as false for a bit, rather than as an error.
    unit_.register_value = [this](int a) {
      return model_.Register(static_cast<std::uint16_t>(a)).value_or(0);
    };
    unit_.bit_value = [this](int a) {
      return model_.Bit(static_cast<std::uint16_t>(a)).value_or(false);
    };
  }
  // Plays one whole poll round and returns the record the device saved in it. The unit may age by
  // many seconds (60 by default) while the host's clock moves by one, which makes the records
  // drift faster than a unit polled in real time.
  std::vector<unsigned char> Next() {
    model_.Advance(unit_seconds_);
    host_->local_time += boost::posix_time::seconds(1);
    // Without this a round that saves nothing would return the previous round's record; now it
    // returns an empty one.
    host_->saved.clear();
    device_.RefreshStatus();
    for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
      // The request is built from the poll plan, not taken from the host's pending one, so the
      // replies fit as long as the driver asks in the order of kSteps.
      ModbusRequest request{step.table == vedadud_poll::Table::kBits ? modbus_pdu::kReadBits
                                                                     : modbus_pdu::kReadRegisters,
                            step.first,
                            step.count,
                            {}};
      std::vector<std::uint8_t> reply = unit_.Reply(request);
      device_.process(reply.data(), reply.size());
    }
    return host_->saved;
  }
  TestVedadud& device() { return device_; }

 private:
  vedasim::UnitModel model_;
  std::uint64_t unit_seconds_;
  std::shared_ptr<RecordingHost> host_;
  std::shared_ptr<SMDController> controller_;
  ScriptedUnit unit_;
  TestVedadud device_;
};

void Fail(const std::string& why) {
  std::fprintf(stderr, "compact_history_bench: %s\n", why.c_str());
  std::exit(1);
}

// SQLite's -wal and -shm side files go with the main file, so that a new database never meets the
// log of an old one. Names that do not exist are passed over without an error.
void Remove(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
}

// Every record whole, one row each, as a file of version 2 keeps them.
double WholeBytesPerRound(const std::string& path,
                          const std::vector<std::vector<std::vector<unsigned char>>>& units,
                          std::int64_t start) {
  Remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The page size has to be set before the first table is made, as it is fixed from then on. The
  // BEGIN stays open across all the inserts, which spares a commit for each row.
  sqlite3_exec(db,
               "PRAGMA page_size = 8192; CREATE TABLE records (id INTEGER PRIMARY KEY, data_id "
               "INTEGER NOT NULL, stored_at INTEGER NOT NULL, record BLOB NOT NULL); CREATE INDEX "
               "records_by_unit ON records (data_id, stored_at); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records (data_id, stored_at, record) VALUES (?, ?, ?);", -1,
                     &insert, nullptr);
  std::size_t rounds = 0;
  // Rounds outside, units inside: the rows of several units interleave in the file as they would
  // when polled together.
  for (std::size_t i = 0; i < units.front().size(); ++i) {
    for (std::size_t u = 0; u < units.size(); ++u) {
      sqlite3_bind_int64(insert, 1, static_cast<std::int64_t>(u + 1));
      sqlite3_bind_int64(insert, 2, start + static_cast<std::int64_t>(i));
      // SQLITE_STATIC makes no copy of the blob; the records in units stay in place until the step
      // is done.
      sqlite3_bind_blob(insert, 3, units[u][i].data(), static_cast<int>(units[u][i].size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      // A statement must be reset before it can be bound and run again.
      sqlite3_reset(insert);
      ++rounds;
    }
  }
  sqlite3_finalize(insert);
  // The second table and user_version 2 complete the older layout, since ConversionSeconds opens
  // this same file next.
  sqlite3_exec(db,
               "COMMIT; CREATE TABLE alarm_events (id INTEGER PRIMARY KEY, data_id INTEGER NOT "
               "NULL, alarm_id TEXT NOT NULL, name TEXT NOT NULL, active INTEGER NOT NULL, at "
               "INTEGER NOT NULL, value TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT "
               "'', runner INTEGER NOT NULL DEFAULT 0); PRAGMA user_version = 2;",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  // The counter went up for each row, so this is bytes per record: 3600 rounds of 2 units divide
  // by 7200.
  return bytes / static_cast<double>(rounds);
}

// Seconds to convert the file of version 2 at `path` once opened for writing.
double ConversionSeconds(const std::string& path) {
  // Declared before the store and so destroyed after it: the callback uses all three for as long
  // as the store lives.
  std::mutex mutex;
  std::condition_variable done;
  bool converted = false;
  const Clock::time_point start = Clock::now();
  HistoryStore store([&](const std::string& line) {
    // The end of the conversion is known by this text alone. If the store's message is reworded,
    // the wait below runs its ten minutes and fails.
    if (line.find("converted to the compact form") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex);
    converted = true;
    done.notify_all();
  });
  if (std::string why = store.Open(path); !why.empty()) Fail(why);
  store.SetRetentionDays(0);
  // Declared after the store, so the mutex is released before the store is torn down and a late
  // callback cannot block on it.
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a conversion that ends before the wait begins: converted is then already
  // true and the wait returns at once.
  if (!done.wait_for(lock, std::chrono::minutes(10), [&] { return converted; })) {
    Fail("the conversion did not end");
  }
  return Since(start);
}

struct Stored {
  double bytes_per_round = 0;
  double cpu_us = 0;  // per record, the whole process, from the first save to the flush
};

// Stores the first `rounds` records of each unit in a fresh file and leaves that file for the
// caller to query. No unit may have fewer records than that.
Stored StoreAll(const std::string& path,
                const std::vector<std::vector<std::vector<unsigned char>>>& units,
                std::int64_t start, std::size_t rounds) {
  Remove(path);
  Stored out;
  double cpu = 0;
  {
    // The store lives in this inner scope so that it is closed before the file's size is read.
    HistoryStore store;
    if (std::string why = store.Open(path); !why.empty()) Fail(why);
    store.SetRetentionDays(0);
    const double cpu_start = CpuSeconds();
    // The flush in this loop comes on the round whose record count reaches or passes a multiple of
    // 5000. With 3 units, round 1667 makes 5001 records, and 5001 % 5000 = 1 is below 3; round
    // 1666 makes 4998 and does not flush.
    for (std::size_t i = 0; i < rounds; ++i) {
      for (std::size_t u = 0; u < units.size(); ++u) {
        store.SaveRecord(static_cast<std::uint32_t>(u + 1), start + static_cast<std::int64_t>(i),
                         units[u][i].data(), units[u][i].size());
      }
      // Within the queue's bound (HistoryStore::kMaxQueuedRecords).
      if ((i + 1) * units.size() % 5000 < units.size()) store.Flush();
    }
    // Waits for the records still queued, so their cost falls before the second CPU reading.
    store.Flush();
    cpu = CpuSeconds() - cpu_start;
  }
  const double records = static_cast<double>(rounds * units.size());
  out.bytes_per_round = static_cast<double>(std::filesystem::file_size(path)) / records;
  out.cpu_us = cpu * 1e6 / records;
  return out;
}

// Median time of NewestRecord at start: a store opened read-only, one call.
double NewestSeconds(const std::string& path, std::int64_t now) {
  // Each of the 21 passes opens the file anew, so no pass gains from what an earlier store object
  // had read. Opening is outside the timed span.
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    HistoryStore store;
    if (std::string why = store.Open(path, true); !why.empty()) Fail(why);
    store.LastRecords(1u, 1);  // the schema read, as the runner's start has done by then
    const Clock::time_point t = Clock::now();
    auto newest = store.NewestRecord(1, now - 3600, now);
    times.push_back(Since(t));
    if (!newest) Fail("no newest record");
  }
  return Median(times);
}

// Sums over all groups; main divides them by the number of records compressed.
struct Codec {
  const char* name;
  double bytes = 0;
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 86400;
  const std::size_t unit_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const std::string folder = argc > 3 ? argv[3] : "/tmp";
  const std::uint64_t unit_seconds = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 60;
  // The hour's runs store the first 3600 rounds, so fewer would read past the records. An argument
  // that is not a number parses as 0 and ends here too.
  if (rounds < 3600 || unit_count < 1) Fail("at least 3600 rounds and one unit");
  std::string pattern = folder + "/compact-history-bench-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so the path of the file can be built only
  // after it.
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a folder in " + folder);
  const std::string path = pattern + "/history.sqlite";

  // A stream with failbit set drops what is written to it. The results go through printf and are
  // not affected.
  std::cout.setstate(std::ios::failbit);  // the driver's per-round lines
  // Indexed by unit, then round. All records are made before any measurement, so the simulation's
  // cost is in none of the figures.
  std::vector<std::vector<std::vector<unsigned char>>> units(unit_count);
  for (std::size_t u = 0; u < unit_count; ++u) {
    SimulatedRounds sim(u + 1, unit_seconds);
    units[u].reserve(rounds);
    for (std::size_t i = 0; i < rounds; ++i) units[u].push_back(sim.Next());
  }
  std::cout.clear();
  double changed = 0;
  // Compares each record of the first unit with the one before it, byte by byte, and so relies on
  // both having the same length.
  for (std::size_t i = 1; i < rounds; ++i) {
    for (std::size_t b = 0; b < units[0][i].size(); ++b)
      changed += units[0][i][b] != units[0][i - 1][b];
  }
  const std::int64_t now = std::time(nullptr);
  // The last record falls at now - 1, so windows that end at now take it in.
  const std::int64_t start = now - static_cast<std::int64_t>(rounds);

  std::printf(
      "compact history, %zu rounds of %zu unit(s) at 1 s, records of %zu bytes, "
      "%.1f bytes changed a round on average\n",
      rounds, unit_count, units[0][0].size(), changed / static_cast<double>(rounds - 1));
  // Leaves its file behind, which ConversionSeconds then converts in place; the two calls must
  // stay in this order.
  const double whole = WholeBytesPerRound(path, units, start);
  std::printf("  file per stored round, every record whole (version 2): %8.1f bytes\n", whole);
  const double converting = ConversionSeconds(path);
  const double records = static_cast<double>(rounds * unit_count);
  // The 2 GB figure is an extrapolation: at 800 bytes a record such a file holds 2.5 million
  // records, which at 50,000 records/s take 50 s.
  std::printf("  converting that file: %.2f s, %.0f records/s (a 2 GB file: %.0f s)\n", converting,
              records / converting, 2e9 / whole / (records / converting));
  Remove(path);

  std::vector<double> cpu;
  Stored hour{}, all{};
  for (int run = 0; run < 3; ++run) {
    hour = StoreAll(path, units, start, 3600);
    cpu.push_back(hour.cpu_us);
  }
  const double hour_newest = NewestSeconds(path, start + 3600);
  // The same with the newest record in a group rather than whole: 56 groups
  // and nothing after them.
  const std::size_t grouped_hour = 3600 / HistoryStore::kGroupRecords * HistoryStore::kGroupRecords;
  // Run for its file, not its figures. With groups of 64 it holds 56 * 64 = 3584 records, the
  // newest at start + 3583, still inside the hour that NewestSeconds searches.
  StoreAll(path, units, start, grouped_hour);
  const double hour_grouped_newest = NewestSeconds(path, start + 3600);
  // The file of the last run stays: the newest record, the page count and the trend below all read
  // it.
  for (int run = 0; run < 3; ++run) {
    all = StoreAll(path, units, start, rounds);
    cpu.push_back(all.cpu_us);
  }
  std::printf("  file per stored round, compact, over an hour:          %8.1f bytes\n",
              hour.bytes_per_round);
  std::printf(
      "  file per stored round, compact, over %zu rounds:     %8.1f bytes "
      "(%.2f MB per unit per day)\n",
      rounds, all.bytes_per_round, all.bytes_per_round * 86400 / 1e6);
  std::printf("  writer CPU, all threads, per record:                   %8.2f us\n", Median(cpu));
  const double day_newest = NewestSeconds(path, now);
  // Records left over after the last full group. With groups of 64 the default 86400 rounds make
  // exactly 1350 groups and leave none, so the newest record is then in a group.
  const std::size_t tail = rounds % HistoryStore::kGroupRecords;
  {
    // Where the file's pages go.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    // The dbstat table exists only in SQLite builds that enable it. Elsewhere the prepare fails,
    // the listing is left out, and finalizing the null statement does nothing.
    if (sqlite3_prepare_v2(db,
                           "SELECT name, count(*), sum(pgsize) FROM dbstat GROUP BY name ORDER BY "
                           "3 DESC;",
                           -1, &s, nullptr) == SQLITE_OK) {
      std::printf("  pages of the file of %zu rounds:", rounds);
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::printf(" %s %lld KB;", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                    sqlite3_column_int64(s, 2) / 1024);
      }
      std::printf("\n");
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  std::printf(
      "  newest record at start, file of an hour: %.1f us (newest whole), %.1f us (newest "
      "in a group); of %zu rounds: %.1f us (%s)\n",
      hour_newest * 1e6, hour_grouped_newest * 1e6, rounds, day_newest * 1e6,
      tail == 0 ? "newest in a group" : "newest whole");

  // A day's trend of one signal: the page's query thinned to 300 points, and
  // each point rendered by the driver as the page does.
  std::vector<double> query, render;
  // Lends its device for rendering stored records; Next is never called on it.
  SimulatedRounds renderer(99, 1);
  std::cout.setstate(std::ios::failbit);
  for (int run = 0; run < 5; ++run) {
    SqliteRecordHistory page(path);
    std::vector<HistoryRecord> points;
    const Clock::time_point t = Clock::now();
    // The window is the last 86400 seconds, so a longer run is cut to its last day and a shorter
    // one is read whole.
    if (std::string why = page.RecordsBetween(1, now - 86400, now, 300, points); !why.empty()) {
      Fail(why);
    }
    query.push_back(Since(t));
    const Clock::time_point r = Clock::now();
    std::vector<char> out(1 << 16);
    for (const HistoryRecord& p : points) {
      renderer.device().LoadFromCache(p.record.data(), static_cast<int>(p.record.size()));
      int length = 0;
      renderer.device().DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                        length);
    }
    render.push_back(Since(r));
    if (points.size() != std::min<std::size_t>(300, rounds)) Fail("not 300 points");
  }
  std::cout.clear();
  std::printf("  trend over a day thinned to 300 points: query %.1f ms, with rendering %.1f ms\n",
              Median(query) * 1e3, (Median(query) + Median(render)) * 1e3);

  // The same group bodies (packed columns) through zstd and zlib at two
  // levels each.
  Codec codecs[] = {{"zstd 3 (stored)"}, {"zstd 9"}, {"zlib 6"}, {"zlib 9"}};
  // Rounds that do not fill a group are left out here, and grouped counts just those compressed:
  // of 3600 rounds in groups of 64, 3584 are used and 16 are not.
  const std::size_t group = HistoryStore::kGroupRecords;
  std::size_t grouped = 0;
  for (std::size_t first = 0; first + group <= rounds; first += group) {
    std::vector<record_group::Entry> entries;
    for (std::size_t i = first; i < first + group; ++i) {
      entries.push_back(record_group::Entry{static_cast<std::int64_t>(i),
                                            start + static_cast<std::int64_t>(i), units[0][i]});
    }
    const std::vector<unsigned char> raw = record_group::Serialize(entries);
    // Room for the worst case of either library, as one buffer serves all four codecs.
    std::vector<unsigned char> out(ZSTD_compressBound(raw.size()) + compressBound(raw.size()));
    for (Codec& c : codecs) {
      const Clock::time_point t = Clock::now();
      std::size_t n = 0;
      const std::string name = c.name;
      // The label also picks the library and the level, so a renamed entry may run something else:
      // "zstd 3 (stored)" gets level 3 because it is not "zstd 9".
      if (name.rfind("zstd", 0) == 0) {
        n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), name == "zstd 9" ? 9 : 3);
      } else {
        // In and out: compress2 reads the buffer's capacity from it and writes back the compressed
        // size, so it is set afresh for each call.
        uLongf length = out.size();
        compress2(out.data(), &length, raw.data(), raw.size(), name == "zlib 9" ? 9 : 6);
        n = length;
      }
      c.seconds += Since(t);
      c.bytes += static_cast<double>(n);
    }
    grouped += group;
  }
  for (const Codec& c : codecs) {
    std::printf("  group bodies, %-16s %6.1f bytes a round, %6.2f us a record to compress\n",
                c.name, c.bytes / static_cast<double>(grouped),
                c.seconds * 1e6 / static_cast<double>(grouped));
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
