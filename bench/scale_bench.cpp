// How many units one vedahost keeps at pace: N Modbus TCP units served by a
// few vedasim processes, polled by one vedahost from a site file this program
// writes, for a fixed time. After a warm-up it measures a window and prints
// the rounds each unit completed in it (from the history file), vedahost's
// CPU (in the window and in all), its memory per unit and the worst unit's
// pace.
//
//   scale_bench [--units 100] [--seconds 20] [--warmup 5] [--interval 1] [--mode 0]
//               [--per-sim 900] [--per-unit] [--keep] [--host-cpus LIST] [--sim-cpus LIST]
//               [--client vedahost|bare-threads|bare-epoll] [--vedahost PATH] [--vedasim PATH]
//               [--web] [--mqtt] [--vedahost-arg ARG]...
//
// vedahost runs with its history only unless outputs are asked for: --web
// adds `--web 127.0.0.1:0` (the page served, nobody reading it); --mqtt starts
// Debian's mosquitto on a free loopback port (on the vedasim CPUs, stopped at
// the end, nobody subscribed) and adds `--mqtt mqtt://127.0.0.1:PORT`;
// --vedahost-arg passes one more argument to vedahost as it is, again and
// again. Only vedahost's CPU is counted, not the broker's.
//
// --client bare-threads / bare-epoll put bare_clients in vedahost's place:
// the same reads with nothing else, a thread per unit or one epoll thread,
// the floor of each design.
//
// --host-cpus and --sim-cpus pin vedahost and the vedasim processes to CPUs
// ("0-1", "2,5"), as taskset -c would.
//
// A unit is a socket in vedahost (and one in a vedasim, --per-sim units to a
// vedasim process, at most about 950): the open-file limit is raised here, for
// this program and its children, as far as the hard limit allows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/store/record_reader.h"

using namespace vedahost;

namespace {

struct Settings {
  int units = 100;
  int seconds = 20;
  int warmup = 5;
  double interval = 1.0;
  int mode = 0;
  int per_sim = 900;
  bool per_unit = false;
  bool keep = false;      // keep the scratch directory (site file, history, outputs)
  std::string host_cpus;  // empty: any; else a CPU list as taskset takes it, "0-1" or "2,5"
  std::string sim_cpus;
  std::string client = "vedahost";  // or bare-threads, bare-epoll (bare_clients)
  std::string vedahost = VEDAHOST;
  std::string vedasim = VEDASIM;
  bool web = false;
  bool mqtt = false;
  std::vector<std::string> vedahost_args;  // given as they are, after the outputs' own
};

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// Children still running: a failure stops them rather than leaving them behind.
std::vector<pid_t> running_children;

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "scale_bench: " << why << std::endl;
  for (pid_t pid : running_children) kill(pid, SIGTERM);
  std::exit(1);
}

[[noreturn]] void Usage(const std::string& why) {
  std::cerr
      << "scale_bench: " << why
      << "\nusage: scale_bench [--units N] [--seconds N] [--warmup N] [--interval S] "
         "[--mode M] [--per-sim N] [--per-unit] [--keep] [--host-cpus LIST] [--sim-cpus LIST] "
         "[--client vedahost|bare-threads|bare-epoll] [--vedahost PATH] [--vedasim PATH] "
         "[--web] [--mqtt] [--vedahost-arg ARG]..."
      << std::endl;
  std::exit(2);
}

// The options that take no value.
struct Switch {
  const char* flag;
  bool Settings::*field;
};
constexpr Switch kSwitches[] = {{"--per-unit", &Settings::per_unit},
                                {"--keep", &Settings::keep},
                                {"--web", &Settings::web},
                                {"--mqtt", &Settings::mqtt}};

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto on = std::find_if(std::begin(kSwitches), std::end(kSwitches),
                                 [&](const Switch& w) { return flag == w.flag; });
    if (on != std::end(kSwitches)) {
      s.*(on->field) = true;
      continue;
    }
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--vedahost-arg") {
      s.vedahost_args.push_back(value);
      continue;
    }
    if (flag == "--vedahost") {
      s.vedahost = value;
      continue;
    }
    if (flag == "--vedasim") {
      s.vedasim = value;
      continue;
    }
    if (flag == "--client") {
      if (value != "vedahost" && value != "bare-threads" && value != "bare-epoll") {
        Usage("--client: '" + value + "' is not vedahost, bare-threads or bare-epoll");
      }
      s.client = value;
      continue;
    }
    if (flag == "--host-cpus" || flag == "--sim-cpus") {
      (flag == "--host-cpus" ? s.host_cpus : s.sim_cpus) = value;
      continue;
    }
    char* end = nullptr;
    const double n = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || n < 0) Usage(flag + ": '" + value + "'");
    if (flag == "--units") {
      s.units = std::max(1, static_cast<int>(n));
    } else if (flag == "--seconds") {
      s.seconds = std::max(1, static_cast<int>(n));
    } else if (flag == "--warmup") {
      s.warmup = static_cast<int>(n);
    } else if (flag == "--interval") {
      s.interval = n;
    } else if (flag == "--mode") {
      s.mode = static_cast<int>(n);
    } else if (flag == "--per-sim") {
      s.per_sim = std::max(1, static_cast<int>(n));
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (s.client != "vedahost" && (s.web || s.mqtt || !s.vedahost_args.empty())) {
    Usage("--web, --mqtt and --vedahost-arg are vedahost's; --client " + s.client + " has none");
  }
  return s;
}

void RaiseFileLimit(int units) {
  const rlim_t needed = static_cast<rlim_t>(units) + 256;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    Fail(std::to_string(units) + " units need " + std::to_string(needed) +
         " open files; the hard limit is " + std::to_string(limit.rlim_max) +
         ": raise it (ulimit -Hn, or LimitNOFILE= for a service)");
  }
  limit.rlim_cur = needed;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Fail(std::string("cannot raise the open-file limit: ") + std::strerror(errno));
  }
}

// A CPU list as taskset takes it: "0-3", "2,5", "0-1,8".
cpu_set_t ParseCpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const std::size_t dash = part.find('-');
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    const long last =
        dash == std::string::npos ? first : std::strtol(part.c_str() + dash + 1, &end, 10);
    if (part.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
      Usage("'" + text + "' is not a CPU list such as 0-3 or 2,5");
    }
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
  }
  return set;
}

// A child process with standard input from /dev/null, standard output to
// `out_fd` and standard error to `err_path`, on `cpus` when not empty.
pid_t Spawn(const std::vector<std::string>& args, int out_fd, const std::string& err_path,
            const std::string& cpus) {
  const cpu_set_t set = ParseCpus(cpus.empty() ? "0" : cpus);
  const pid_t pid = fork();
  if (pid < 0) Fail(std::string("cannot fork: ") + std::strerror(errno));
  if (pid > 0) return pid;
  if (!cpus.empty() && sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "scale_bench: cannot pin to CPUs %s: %s\n", cpus.c_str(),
                 std::strerror(errno));
    _exit(127);
  }
  const int in = open("/dev/null", O_RDONLY);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::fprintf(stderr, "scale_bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

pid_t SpawnChild(const std::vector<std::string>& args, int out_fd, const std::string& err_path,
                 const std::string& cpus) {
  const pid_t pid = Spawn(args, out_fd, err_path, cpus);
  running_children.push_back(pid);
  return pid;
}

struct Child {
  pid_t pid = -1;
  std::vector<std::string> addresses;  // vedasim: where it listens, a port per unit
};

// vedasim reads its requests through libmodbus, whose select() takes no
// descriptor above 1023: a process serves at most about 950 clients. Its
// listeners are few, each address taking kConnectionsPerAddress units
// (the site file's "connection": 1 to 16, each unit a connection of its own).
constexpr int kConnectionsPerAddress = 16;
int Listeners(int units) { return (units + kConnectionsPerAddress - 1) / kConnectionsPerAddress; }

// One line of a pipe, without its line end.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

Child StartSim(const Settings& s, const std::string& dir, int index) {
  int out[2];
  if (pipe(out) != 0) Fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  Child c;
  // A connection per unit, as a site's units are each at an address of their
  // own: units at one address and connection would share it (a gateway's).
  c.pid = SpawnChild({s.vedasim, "--tcp", "127.0.0.1:0", "--max-clients", std::to_string(s.per_sim),
                      "--listeners", std::to_string(Listeners(s.per_sim))},
                     out[1], dir + "/vedasim" + std::to_string(index) + ".err", s.sim_cpus);
  close(out[1]);
  const std::string line = ReadLine(out[0]);
  const std::string prefix = "vedasim: listening on ";
  if (line.rfind(prefix, 0) != 0) Fail("vedasim did not start: '" + line + "'");
  c.addresses.push_back(line.substr(prefix.size()));
  if (Listeners(s.per_sim) > 1) {
    const std::string more = ReadLine(out[0]);
    const std::string more_prefix = "vedasim: also listening on ports ";
    if (more.rfind(more_prefix, 0) != 0) Fail("vedasim gave no more ports: '" + more + "'");
    std::istringstream ports(more.substr(more_prefix.size()));
    std::string port;
    while (std::getline(ports, port, ',')) c.addresses.push_back("127.0.0.1:" + port);
  }
  close(out[0]);  // vedasim writes nothing more without commands
  return c;
}

// A loopback port nobody listens on now, for the broker to take.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail(std::string("cannot find a free port: ") + std::strerror(errno));
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// mosquitto on a free loopback port, anonymous clients allowed, its log in
// `dir`; gives the URL vedahost publishes to.
std::string StartBroker(const Settings& s, const std::string& dir, pid_t& pid) {
  const int port = FreePort();
  const std::string conf = dir + "/mosquitto.conf";
  // As root it would switch to the mosquitto user, who cannot read `dir`.
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                      << (geteuid() == 0 ? "user root\n" : "");
  const int out = open((dir + "/mosquitto.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid = SpawnChild({kMosquitto, "-c", conf}, out, dir + "/mosquitto.err", s.sim_cpus);
  close(out);
  for (int tries = 0; !Accepts(port); ++tries) {
    int status = 0;
    if (tries == 500 || waitpid(pid, &status, WNOHANG) == pid) {
      Fail("mosquitto did not start; see " + dir + "/mosquitto.err");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "mqtt://127.0.0.1:" + std::to_string(port);
}

std::string WriteSite(const Settings& s, const std::string& dir, const std::vector<Child>& sims) {
  Json::Value site(Json::objectValue);
  Json::Value& units = site["units"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < s.units; ++i) {
    Json::Value unit(Json::objectValue);
    unit["data_id"] = i + 1;
    const Child& sim = sims[static_cast<std::size_t>(i / s.per_sim)];
    const int in_sim = i % s.per_sim;
    unit["tcp"] = sim.addresses[static_cast<std::size_t>(in_sim / kConnectionsPerAddress) %
                                sim.addresses.size()];
    unit["connection"] = in_sim % kConnectionsPerAddress + 1;
    unit["interval"] = s.interval;
    unit["settings"]["appSetting"]["b_mode"] = s.mode;
    units.append(unit);
  }
  const std::string path = dir + "/site.json";
  std::ofstream(path) << Json::FastWriter().write(site);
  return path;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:   value kB" line of /proc/PID/status, as a number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

double RusageSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// Stops a child and gives its CPU seconds; false when it had already ended.
bool Stop(pid_t pid, double& cpu, int& status) {
  running_children.erase(std::remove(running_children.begin(), running_children.end(), pid),
                         running_children.end());
  rusage usage{};
  const bool running = wait4(pid, &status, WNOHANG, &usage) == 0;
  if (running) {
    kill(pid, SIGTERM);
    wait4(pid, &status, 0, &usage);
  }
  cpu = RusageSeconds(usage);
  return running;
}

// Each unit's stored rounds, by calendar second: the records the file holds
// whole and those in groups (a file of vedahost's), or whole only (one of
// bare_clients').
std::map<std::uint32_t, std::vector<std::int64_t>> ReadRounds(const std::string& path) {
  std::map<std::uint32_t, std::vector<std::int64_t>> rounds;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Fail("cannot open the history " + path + ": " + sqlite3_errmsg(db));
  }
  RecordReader reader(path, [](const std::string& line) { Fail(line); });
  std::vector<RecordReader::Record> records;
  std::string why = reader.Attach(db);
  if (why.empty()) why = reader.Last(std::nullopt, std::numeric_limits<int>::max(), records);
  if (!why.empty()) Fail("cannot read the history " + path + ": " + why);
  for (const RecordReader::Record& r : records) rounds[r.data_id].push_back(r.stored_at);
  for (auto& [unit, times] : rounds) std::sort(times.begin(), times.end());
  sqlite3_close(db);
  return rounds;
}

// The last line of a file that starts with `prefix`.
std::string LastLine(const std::string& path, const std::string& prefix = "") {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty() && line.rfind(prefix, 0) == 0) last = line;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  RaiseFileLimit(s.units);
  signal(SIGPIPE, SIG_IGN);

  char dir_template[] = "/tmp/scale_bench.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Fail("cannot make a scratch directory");
  const std::string dir = dir_template;

  std::vector<Child> sims;
  for (int i = 0; i * s.per_sim < s.units; ++i) sims.push_back(StartSim(s, dir, i));
  const std::string site = WriteSite(s, dir, sims);
  const std::string history = dir + "/history.sqlite";

  pid_t broker = -1;
  std::vector<std::string> outputs;  // vedahost's arguments beyond its site and history
  if (s.web) outputs.insert(outputs.end(), {"--web", "127.0.0.1:0"});
  if (s.mqtt) outputs.insert(outputs.end(), {"--mqtt", StartBroker(s, dir, broker)});
  outputs.insert(outputs.end(), s.vedahost_args.begin(), s.vedahost_args.end());
  std::vector<std::string> command =
      s.client == "vedahost"
          ? std::vector<std::string>{s.vedahost, "--config", site, "--history", history}
          : std::vector<std::string>{
                BARE_CLIENTS, s.client == "bare-threads" ? "--threads" : "--epoll", site, history};
  command.insert(command.end(), outputs.begin(), outputs.end());

  const int out = open((dir + "/vedahost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto started = std::chrono::steady_clock::now();
  const pid_t host = SpawnChild(command, out, dir + "/vedahost.err", s.host_cpus);
  close(out);

  std::this_thread::sleep_for(std::chrono::seconds(s.warmup));
  const std::int64_t window_start = std::time(nullptr) + 1;  // whole calendar seconds
  while (std::time(nullptr) < window_start) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double cpu_start = ProcessCpu(host);
  const auto steady_start = std::chrono::steady_clock::now();
  const std::int64_t window_end = window_start + s.seconds;
  while (std::time(nullptr) < window_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double cpu_end = ProcessCpu(host);
  const double window_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start).count();
  const long rss_kib = StatusField(host, "VmRSS");
  const long threads = StatusField(host, "Threads");

  double host_cpu = 0;
  int status = 0;
  const bool ran = Stop(host, host_cpu, status);
  const double run_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double sims_cpu = 0;
  for (const Child& c : sims) {
    double cpu = 0;
    int sim_status = 0;
    Stop(c.pid, cpu, sim_status);
    sims_cpu += cpu;
  }
  if (broker > 0) {
    double cpu = 0;
    int broker_status = 0;
    Stop(broker, cpu, broker_status);
  }
  if (!ran) {
    Fail("vedahost ended before the window closed; see " + dir +
         "/vedahost.err: " + LastLine(dir + "/vedahost.err"));
  }

  // Rounds in the window, per unit, and the longest gap between two rounds.
  const auto rounds = ReadRounds(history);
  struct Unit {
    std::uint32_t data_id;
    long in_window;
    std::int64_t longest_gap;
  };
  std::vector<Unit> units;
  long total = 0;
  for (int i = 1; i <= s.units; ++i) {
    Unit u{static_cast<std::uint32_t>(i), 0, s.seconds};
    auto it = rounds.find(u.data_id);
    if (it != rounds.end()) {
      std::int64_t previous = window_start;
      u.longest_gap = 0;
      for (std::int64_t at : it->second) {
        if (at < window_start || at >= window_end) continue;
        ++u.in_window;
        u.longest_gap = std::max(u.longest_gap, at - previous);
        previous = at;
      }
      u.longest_gap = std::max(u.longest_gap, window_end - 1 - previous);
    }
    total += u.in_window;
    units.push_back(u);
  }
  std::vector<Unit> by_rounds = units;
  std::sort(by_rounds.begin(), by_rounds.end(),
            [](const Unit& a, const Unit& b) { return a.in_window < b.in_window; });
  const double expected = s.interval > 0 ? s.seconds / s.interval : 0;
  const long behind = std::count_if(units.begin(), units.end(),
                                    [&](const Unit& u) { return u.in_window < 0.9 * expected; });
  const long none =
      std::count_if(units.begin(), units.end(), [](const Unit& u) { return u.in_window == 0; });
  const Unit& worst = by_rounds.front();
  const std::int64_t longest_gap =
      std::max_element(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        return a.longest_gap < b.longest_gap;
      })->longest_gap;
  const double window_cpu = cpu_end - cpu_start;

  char line[200];
  std::printf(
      "scale: %s, %d TCP units at a %.3g s interval, mode %d, history on, %zu vedasim "
      "process%s; window %d s after %d s; client on CPUs %s, vedasim on %s\n",
      s.client.c_str(), s.units, s.interval, s.mode, sims.size(), sims.size() == 1 ? "" : "es",
      s.seconds, s.warmup, s.host_cpus.empty() ? "any" : s.host_cpus.c_str(),
      s.sim_cpus.empty() ? "any" : s.sim_cpus.c_str());
  if (!outputs.empty()) {
    std::string listed;
    for (const std::string& a : outputs) listed += " " + a;
    std::printf("vedahost's further arguments:%s\n", listed.c_str());
  }
  std::snprintf(line, sizeof line,
                "rounds per unit in the window: min %ld, median %ld, max %ld (at pace: %.0f); "
                "%ld unit%s below 90 %%, %ld with none\n",
                by_rounds.front().in_window, by_rounds[by_rounds.size() / 2].in_window,
                by_rounds.back().in_window, expected, behind, behind == 1 ? "" : "s", none);
  std::fputs(line, stdout);
  if (worst.in_window > 0) {
    std::printf(
        "worst unit: data id %u, %ld rounds, one every %.2f s; longest gap of any unit "
        "between rounds: %lld s\n",
        worst.data_id, worst.in_window, s.seconds / static_cast<double>(worst.in_window),
        static_cast<long long>(longest_gap));
  } else {
    std::printf("worst unit: data id %u, no round in the window\n", worst.data_id);
  }
  std::printf(
      "client CPU: %.2f cores in the window, %.3f ms per unit-round; %.1f s in all "
      "over %.1f s\n",
      window_cpu / window_wall, total > 0 ? window_cpu / total * 1e3 : 0.0, host_cpu, run_wall);
  std::printf("client memory: RSS %.1f MiB, %.1f KiB per unit; %ld threads\n", rss_kib / 1024.0,
              static_cast<double>(rss_kib) / s.units, threads);
  std::printf("vedasim CPU: %.1f s in all\n", sims_cpu);
  if (s.per_unit) {
    std::printf("data_id rounds longest_gap_s\n");
    for (const Unit& u : units) {
      std::printf("%u %ld %lld\n", u.data_id, u.in_window, static_cast<long long>(u.longest_gap));
    }
  }
  const std::string summary = LastLine(dir + "/vedahost.out", "site at ");
  if (!summary.empty()) std::printf("vedahost's last line: %s\n", summary.c_str());
  if (total == 0) {
    std::fprintf(stderr, "scale_bench: no unit completed a round in the window; see %s\n",
                 dir.c_str());
    return 1;
  }
  if (s.keep) {
    std::printf("scratch files: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
