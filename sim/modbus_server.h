// The unit's Modbus side: a TCP listener with up to a set number of clients
// (a thousand and more, to stand in for a site), or one serial line, served
// from a single poll loop through libmodbus.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/command_runner.h"
#include "sim/fault_plan.h"
#include "sim/request_handler.h"
#include "sim/unit_clock.h"
#include "sim/unit_model.h"

namespace vedasim {

struct TcpEndpoint {
  std::string host;
  int port = 0;  // 0: any free port
};

struct SerialLine {
  std::string device;
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
};

class ModbusServer {
 public:
  struct Hooks {
    int stop_fd = -1;     // readable: stop serving
    int command_fd = -1;  // command lines to pass to `on_command_line`; -1: none
    std::function<void(const std::string&)> on_command_line;
    bool verbose = false;  // one line on standard error per request
  };

  // Nullptr, with `why`, when the unit cannot take up its place on the network
  // or the line.
  // At most `max_clients` TCP clients are served at once; further ones are
  // turned away with a line on standard error.
  // `listeners` ports are listened on (more than one only with port 0: each
  // takes a free port); a client of any of them reaches the same unit.
  static std::unique_ptr<ModbusServer> ListenTcp(const TcpEndpoint& endpoint, int unit,
                                                 std::size_t max_clients, std::size_t listeners,
                                                 std::string& why);
  static std::unique_ptr<ModbusServer> OpenSerial(const SerialLine& line, int unit,
                                                  std::string& why);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  Link link() const { return link_; }
  // HOST:PORT with the port actually bound, or the serial device.
  const std::string& where() const { return where_; }
  // The ports of the listeners after the first (where()'s), in order.
  std::vector<int> MorePorts() const;

  // Serves until `hooks.stop_fd` turns readable (true) or the serial line is
  // lost (false, with `why`).
  bool Serve(UnitModel& model, FaultPlan& plan, UnitClock& clock, const Hooks& hooks,
             std::string& why);

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd = -1;
    std::string peer;
    unsigned replies = 0;
    bool pending = false;  // a request waits for its (delayed) reply
    std::vector<std::uint8_t> request;
    Clock::time_point due;
    bool closed = false;
  };

  ModbusServer(modbus_t* ctx, Link link, int unit);
  void Accept(int listen_fd, const Hooks& hooks);
  // False when the serial line is gone.
  bool Receive(Connection& c, const FaultPlan& plan, const Hooks& hooks, std::string& why);
  void Reply(Connection& c, UnitModel& model, FaultPlan& plan, UnitClock& clock,
             const Hooks& hooks);
  void Close(Connection& c, const Hooks& hooks, const char* reason);
  void ReadCommands(int fd, const Hooks& hooks, bool& open);

  modbus_t* ctx_;
  Link link_;
  int unit_;
  std::vector<int> listen_fds_;
  std::size_t max_clients_ = 0;
  std::string where_;
  std::vector<Connection> connections_;
  std::string command_buffer_;
  ReplyImage image_;
};

}  // namespace vedasim
