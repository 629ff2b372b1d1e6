// The runner's poll path next to bare libmodbus, in one process over the
// loopback: vedasim's server on a thread pinned to one core, the client on
// another. The stack is what a vedahost port thread runs for a round (the
// real vedadud.so through dlopen, UnitSession, UnitPoller, ModbusLink,
// a unit host, the alarm service, the round board); bare is the same
// eleven reads made with modbus_read_registers / modbus_read_bits.
//
// By default client and server share one core (the first this process may
// use), so that a request's wake-up costs no cross-core hand-over and the
// figures are the work done; --server-cpu puts the server on another.
//
// Runs come in pairs (stack then bare, the order swapped every other pair)
// of a number of back-to-back rounds each; it prints the medians of wall time
// and of the client thread's CPU time per round, and the median of the
// pairs' ratios.
//
//   loopback_bench [--rounds 200] [--pairs 15] [--mode 0] [--client-cpu N] [--server-cpu N]
#include <fcntl.h>
#include <modbus/modbus.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/poll_plan.h"
#include "runner/app/plugin.h"
#include "runner/link/modbus_link.h"
#include "runner/store/alarm_service.h"
#include "runner/store/round_board.h"
#include "runner/units/unit_host.h"
#include "runner/units/unit_session.h"
#include "sim/modbus_server.h"

using namespace vedahost;

namespace {

struct Settings {
  int rounds = 200;
  int pairs = 15;
  int mode = 0;
  int client_cpu = -1;  // -1: the first CPU this process may use
  int server_cpu = -1;  // -1: the client's
  std::string plugin = VEDADUD_PLUGIN;
};

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "loopback_bench: " << why
            << "\nusage: loopback_bench [--rounds N] [--pairs N] [--mode M] [--client-cpu N] "
               "[--server-cpu N] [--plugin PATH]"
            << std::endl;
  std::exit(2);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--plugin") {
      s.plugin = value;
      continue;
    }
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || n < 0) Usage(flag + ": '" + value + "'");
    if (flag == "--rounds") {
      s.rounds = static_cast<int>(std::max(1L, n));
    } else if (flag == "--pairs") {
      s.pairs = static_cast<int>(std::max(1L, n));
    } else if (flag == "--mode") {
      s.mode = static_cast<int>(n);
    } else if (flag == "--client-cpu") {
      s.client_cpu = static_cast<int>(n);
    } else if (flag == "--server-cpu") {
      s.server_cpu = static_cast<int>(n);
    } else {
      Usage("unknown option " + flag);
    }
  }
  return s;
}

void PickCpus(Settings& s) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (s.client_cpu < 0) s.client_cpu = cpus.at(0);
  if (s.server_cpu < 0) s.server_cpu = s.client_cpu;
}

void Pin(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(thread, sizeof set, &set) != 0) {
    std::cerr << "loopback_bench: cannot pin a thread to CPU " << cpu << std::endl;
  }
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// vedasim's server on a thread of its own, until destroyed.
class InProcessSim {
 public:
  InProcessSim(int cpu) : clock_(60.0, vedasim::UnitClock::Clock::now()) {
    std::string why;
    server_ = vedasim::ModbusServer::ListenTcp({"127.0.0.1", 0}, 1, 16, 1, why);
    if (!server_ || pipe2(stop_, O_CLOEXEC) != 0) {
      std::cerr << "loopback_bench: cannot start vedasim: " << why << std::endl;
      std::exit(1);
    }
    const std::string& where = server_->where();
    port_ = std::stoi(where.substr(where.rfind(':') + 1));
    thread_ = std::thread([this] {
      vedasim::ModbusServer::Hooks hooks;
      hooks.stop_fd = stop_[0];
      std::string error;
      if (!server_->Serve(model_, plan_, clock_, hooks, error)) {
        std::cerr << "loopback_bench: vedasim: " << error << std::endl;
      }
    });
    Pin(thread_.native_handle(), cpu);
  }
  ~InProcessSim() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  vedasim::UnitModel model_;
  vedasim::FaultPlan plan_;
  vedasim::UnitClock clock_;
  std::unique_ptr<vedasim::ModbusServer> server_;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

struct Sample {
  double wall = 0;  // seconds per round
  double cpu = 0;
};

template <typename RoundFn>
Sample Measure(int rounds, RoundFn round) {
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (int i = 0; i < rounds; ++i) round();
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return {wall / rounds, cpu / rounds};
}

// The eleven reads with nothing but libmodbus.
class BareClient {
 public:
  explicit BareClient(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_ == nullptr || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0) {
      std::cerr << "loopback_bench: bare libmodbus cannot connect: " << modbus_strerror(errno)
                << std::endl;
      std::exit(1);
    }
  }
  ~BareClient() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  void Round() {
    for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
      const int got = step.table == vedadud_poll::Table::kRegisters
                          ? modbus_read_registers(ctx_, step.first, step.count, registers_)
                          : modbus_read_bits(ctx_, step.first, step.count, bits_);
      if (got != step.count) {
        std::cerr << "loopback_bench: bare read " << step.first << ": " << modbus_strerror(errno)
                  << std::endl;
        std::exit(1);
      }
    }
  }

 private:
  modbus_t* ctx_;
  std::uint16_t registers_[MODBUS_MAX_READ_REGISTERS];
  std::uint8_t bits_[MODBUS_MAX_READ_BITS];
};

// One unit as a vedahost port thread runs it, with no output on.
class Stack {
 public:
  Stack(const Settings& s, int port) : link_(ModbusLink::Tcp("127.0.0.1", port, 1)) {
    if (std::string why = plugin_.Load(s.plugin); !why.empty()) Fail(why);
    auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin_.Providers().front());
    if (!provider) Fail("the plug-in provides no Modbus device factory");
    UnitConfig unit;
    unit.transport = TcpEndpoint{"127.0.0.1", port};
    unit.interval = 0;
    unit.settings["appSetting"]["b_mode"] = s.mode;
    UnitView view;
    view.data_id = unit.data_id;
    board_.Register(view);
    session_ = std::make_unique<UnitSession>(unit, run_, UnitHost::Sinks{nullptr, &alarms_},
                                             nullptr, &board_);
    if (std::string why = session_->Start(*provider); !why.empty()) Fail(why);
  }
  ~Stack() { session_.reset(); }  // the device goes before the plug-in
  void Round() {
    session_->RunRound(link_);
    const RoundBoard::View view = board_.Get(1);
    if (view->failing || view->rounds_completed == completed_)
      Fail("a round failed: " + view->last_error);
    completed_ = view->rounds_completed;
  }

 private:
  [[noreturn]] static void Fail(const std::string& why) {
    std::cerr << "loopback_bench: " << why << std::endl;
    std::exit(1);
  }

  Plugin plugin_;
  AlarmService alarms_{nullptr, nullptr};
  RoundBoard board_;
  RunSettings run_;
  ModbusLink link_;
  std::unique_ptr<UnitSession> session_;
  std::uint64_t completed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s = Parse(argc, argv);
  PickCpus(s);
  Pin(pthread_self(), s.client_cpu);
  InProcessSim sim(s.server_cpu);

  // The driver's own lines go to a null sink, as they would to any reader:
  // written, not shown.
  std::ofstream null_sink("/dev/null");
  std::streambuf* const out = std::cout.rdbuf(null_sink.rdbuf());
  std::ostream report(out);

  Stack stack(s, sim.port());
  BareClient bare(sim.port());
  // Warm caches, connections and the alarm states before measuring.
  Measure(std::max(1, s.rounds / 4), [&] { stack.Round(); });
  Measure(std::max(1, s.rounds / 4), [&] { bare.Round(); });

  std::vector<double> stack_wall, stack_cpu, bare_wall, bare_cpu, wall_ratio, cpu_ratio;
  for (int pair = 0; pair < s.pairs; ++pair) {
    Sample a, b;
    if (pair % 2 == 0) {
      a = Measure(s.rounds, [&] { stack.Round(); });
      b = Measure(s.rounds, [&] { bare.Round(); });
    } else {
      b = Measure(s.rounds, [&] { bare.Round(); });
      a = Measure(s.rounds, [&] { stack.Round(); });
    }
    stack_wall.push_back(a.wall);
    stack_cpu.push_back(a.cpu);
    bare_wall.push_back(b.wall);
    bare_cpu.push_back(b.cpu);
    wall_ratio.push_back(a.wall / b.wall);
    cpu_ratio.push_back(b.cpu > 0 ? a.cpu / b.cpu : 0);
  }
  std::cout.rdbuf(out);

  char line[160];
  report << "loopback: " << s.pairs << " pairs of " << s.rounds << " rounds, mode " << s.mode
         << ", client on CPU " << s.client_cpu << ", vedasim on CPU " << s.server_cpu << "\n";
  report << "                         wall us/round   CPU us/round (client thread)\n";
  std::snprintf(line, sizeof line, "vedahost poll path       %13.1f   %12.1f\n",
                Median(stack_wall) * 1e6, Median(stack_cpu) * 1e6);
  report << line;
  std::snprintf(line, sizeof line, "bare libmodbus           %13.1f   %12.1f\n",
                Median(bare_wall) * 1e6, Median(bare_cpu) * 1e6);
  report << line;
  std::snprintf(line, sizeof line, "ratio (median of pairs)  %12.2fx   %11.2fx\n",
                Median(wall_ratio), Median(cpu_ratio));
  report << line << std::flush;
  return 0;
}
