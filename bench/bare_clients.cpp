// The floor for scale_bench: the units of a site file polled with nothing but
// their eleven reads a round, in one of two designs:
//   --threads  a thread per unit, blocking libmodbus calls (vedahost's design)
//   --epoll    one thread, non-blocking sockets and epoll, Modbus TCP framed
//              by hand
// Runs until SIGINT or SIGTERM, then writes each completed round as a row
// (data_id, stored_at) of a history file's records table, so that
// scale_bench counts them as it counts vedahost's.
//
//   bare_clients --threads|--epoll SITE.json HISTORY.sqlite
#include <arpa/inet.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "driver/poll_plan.h"

namespace {

using Clock = std::chrono::steady_clock;

// The only state the signal handler touches. Both designs test it between rounds or waits, so a
// thread asleep until its next round still finishes that round before it stops.
std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "bare_clients: " << why << std::endl;
  std::exit(1);
}

struct Unit {
  std::uint32_t data_id = 0;
  std::string host;
  int port = 0;
  int unit = 1;
  Clock::duration interval{};
  std::vector<std::int64_t> completed;  // calendar seconds of each completed round
};

std::vector<Unit> ReadSite(const std::string& path) {
  std::ifstream in(path);
  Json::Value site;
  Json::CharReaderBuilder builder;
  std::string why;
  if (!Json::parseFromStream(builder, in, &site, &why)) Fail("cannot read " + path + ": " + why);
  std::vector<Unit> units;
  for (const Json::Value& u : site["units"]) {
    Unit unit;
    unit.data_id = u["data_id"].asUInt();
    const std::string tcp = u["tcp"].asString();
    // Split at the last colon: HOST:1502 gives the host HOST and the port 1502.
    unit.host = tcp.substr(0, tcp.rfind(':'));
    unit.port = std::stoi(tcp.substr(tcp.rfind(':') + 1));
    unit.unit = u.get("unit", 1).asInt();
    unit.interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(u.get("interval", 1.0).asDouble()));
    units.push_back(std::move(unit));
  }
  return units;
}

// A thread per unit, as vedahost runs them.
void RunThreads(std::vector<Unit>& units) {
  std::vector<std::thread> threads;
  for (Unit& u : units) {
    // Each thread writes to its own unit alone, so completed needs no lock. The reference stays
    // good because the vector keeps its size while the threads run and they are joined before the
    // return.
    threads.emplace_back([&u] {
      modbus_t* ctx = modbus_new_tcp(u.host.c_str(), u.port);
      modbus_set_slave(ctx, u.unit);
      std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
      std::uint8_t bits[MODBUS_MAX_READ_BITS];
      bool open = false;
      Clock::time_point next = Clock::now();
      while (!g_stop) {
        std::this_thread::sleep_until(next);
        // Counts from the last due time, not from the present, so delays do not add up. With an
        // interval of 1 s, a round that runs from 0 to 1.3 s is followed at once by the one due at
        // 1 s, and the next is due at 2 s.
        next += u.interval;
        if (!open && modbus_connect(ctx) == 0) open = true;
        bool ok = open;
        for (const vedadud_poll::PollStep& step : vedadud_poll::kSteps) {
          if (!ok) break;
          const int got = step.table == vedadud_poll::Table::kRegisters
                              ? modbus_read_registers(ctx, step.first, step.count, registers)
                              : modbus_read_bits(ctx, step.first, step.count, bits);
          // libmodbus returns the number of items read, or -1. Anything but the full count fails
          // the round, and its remaining steps are not sent.
          ok = got == step.count;
        }
        if (ok) {
          u.completed.push_back(std::time(nullptr));
        } else if (open) {
          // A new connection for the next round keeps a late reply to the failed request from
          // being read as the answer to a later one.
          modbus_close(ctx);
          open = false;
        }
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (std::thread& t : threads) t.join();
}

// One thread for every unit: a request out, its reply in, the next request.
class EpollClients {
 public:
  // Every unit is due at once. states_ gets its size here and keeps it, so one index names the
  // same unit in units_, states_, due_ and the epoll events.
  explicit EpollClients(std::vector<Unit>& units) : units_(units), states_(units.size()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < units_.size(); ++i) due_.push({now, i});
  }

  void Run() {
    std::vector<epoll_event> events(256);
    while (!g_stop) {
      const Clock::time_point now = Clock::now();
      // The clock is read once for the whole loop, so a unit whose connect fails, put back at its
      // start plus a positive interval, is not taken again in this pass.
      while (!due_.empty() && due_.top().first <= now) {
        const std::size_t i = due_.top().second;
        due_.pop();
        StartRound(i);
      }
      int timeout_ms = 100;
      if (!due_.empty()) {
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the round is due. With
        // the cap, 2.3 ms left gives a wait of 3 ms, and 250 ms left gives 100.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_.top().first - now);
        timeout_ms =
            static_cast<int>(std::min<long long>(timeout_ms, std::max<long long>(0, wait.count())));
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
      // A wait interrupted by a signal returns -1, so nothing is handled here and Run goes on to
      // test g_stop.
      for (int e = 0; e < n; ++e) Readable(events[static_cast<std::size_t>(e)].data.u64);
    }
  }

 private:
  struct State {
    int fd = -1;
    int step = 0;
    std::uint16_t transaction = 0;
    std::size_t expected = 0;  // reply bytes of the request in flight
    std::size_t got = 0;
    std::uint8_t buffer[MODBUS_TCP_MAX_ADU_LENGTH];
    Clock::time_point started;
  };

  // Run has taken the unit out of due_, so a round that completes, fails or cannot connect has to
  // put it back. The next start counts from started: a round begun at 10.0 s with an interval of 1
  // s is followed at 11.0 s, not 1 s after its last reply.
  void StartRound(std::size_t i) {
    State& s = states_[i];
    s.started = Clock::now();
    if (s.fd < 0 && !Connect(i)) {
      due_.push({s.started + units_[i].interval, i});
      return;
    }
    s.step = 0;
    Send(i);
  }

  bool Connect(std::size_t i) {
    State& s = states_[i];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(units_[i].port));
    inet_pton(AF_INET, units_[i].host.c_str(), &address.sin_addr);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(s.fd);
      s.fd = -1;
      return false;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Readable reads until nothing is left. On a blocking socket its last recv would hold up every
    // other unit.
    fcntl(s.fd, F_SETFL, O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
    return true;
  }

  void Send(std::size_t i) {
    State& s = states_[i];
    const vedadud_poll::PollStep& step = vedadud_poll::kSteps[s.step];
    const bool registers = step.table == vedadud_poll::Table::kRegisters;
    ++s.transaction;
    // High byte first: transaction, protocol 0, length 6 (the bytes that follow it), unit,
    // function (3 reads holding registers, 1 reads coils), first address, count. A count of 300
    // goes out as 1 and 44.
    const std::uint8_t request[12] = {static_cast<std::uint8_t>(s.transaction >> 8),
                                      static_cast<std::uint8_t>(s.transaction),
                                      0,
                                      0,
                                      0,
                                      6,
                                      static_cast<std::uint8_t>(units_[i].unit),
                                      static_cast<std::uint8_t>(registers ? 3 : 1),
                                      static_cast<std::uint8_t>(step.first >> 8),
                                      static_cast<std::uint8_t>(step.first),
                                      static_cast<std::uint8_t>(step.count >> 8),
                                      static_cast<std::uint8_t>(step.count)};
    // Registers take two bytes each; bits are packed eight to a byte, rounded up. Ten registers
    // give 20 bytes and ten bits give 2, so with header, function code and byte count the replies
    // are 29 and 11 bytes long.
    const std::size_t data = registers ? 2 * step.count : (step.count + 7) / 8;
    s.expected = 7 + 2 + data;
    s.got = 0;
    if (send(s.fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) Drop(i);
  }

  void Readable(std::size_t i) {
    State& s = states_[i];
    for (;;) {
      const ssize_t n = recv(s.fd, s.buffer + s.got, sizeof s.buffer - s.got, 0);
      if (n > 0) {
        s.got += static_cast<std::size_t>(n);
        continue;
      }
      // Epoll is level-triggered here, so bytes left unread after an interrupted recv are reported
      // again by the next epoll_wait.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      Drop(i);
      return;
    }
    if (s.got < s.expected) return;
    const std::uint16_t transaction = static_cast<std::uint16_t>(s.buffer[0] << 8 | s.buffer[1]);
    if (s.got != s.expected || transaction != s.transaction || (s.buffer[7] & 0x80) != 0) {
      Drop(i);
      return;
    }
    if (++s.step < vedadud_poll::kStepCount) {
      Send(i);
      return;
    }
    units_[i].completed.push_back(std::time(nullptr));
    due_.push({s.started + units_[i].interval, i});
  }

  // Closing the descriptor also takes it out of the epoll set, and -1 makes the next StartRound
  // connect again. The broken round is not counted.
  void Drop(std::size_t i) {
    State& s = states_[i];
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    due_.push({s.started + units_[i].interval, i});
  }

  std::vector<Unit>& units_;
  std::vector<State> states_;
  int epoll_ = -1;
  using Due = std::pair<Clock::time_point, std::size_t>;
  // std::greater puts the earliest due time on top; at equal times the lower index comes first.
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
};

void WriteHistory(const std::string& path, const std::vector<Unit>& units) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("cannot open " + path);
  // The BEGIN at the end puts all the inserts into one transaction, which spares a commit per row.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, data_id INTEGER NOT "
               "NULL, stored_at INTEGER NOT NULL, record BLOB NOT NULL); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records (data_id, stored_at, record) VALUES (?, ?, x'')", -1,
                     &insert, nullptr);
  for (const Unit& u : units) {
    for (std::int64_t at : u.completed) {
      sqlite3_bind_int64(insert, 1, u.data_id);
      sqlite3_bind_int64(insert, 2, at);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(std::string("cannot write ") + path + ": " + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 ||
      (std::strcmp(argv[1], "--threads") != 0 && std::strcmp(argv[1], "--epoll") != 0)) {
    std::cerr << "usage: bare_clients --threads|--epoll SITE.json HISTORY.sqlite" << std::endl;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a closed socket has to come back as an error. The signal would end the process and
  // lose the rounds, which stay in memory until WriteHistory.
  signal(SIGPIPE, SIG_IGN);

  std::vector<Unit> units = ReadSite(argv[2]);
  if (std::strcmp(argv[1], "--threads") == 0) {
    RunThreads(units);
  } else {
    EpollClients(units).Run();
  }
  WriteHistory(argv[3], units);
  return 0;
}
