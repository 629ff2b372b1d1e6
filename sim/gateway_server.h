// Units on a TCP port as a gateway or a serial device server shows them:
// requests in Modbus TCP (MBAP) frames, as a Modbus TCP to RTU gateway takes
// them, or in RTU frames (unit id, PDU, CRC) carried on the socket, as a
// serial device server in transparent mode passes them; for one unit id
// (--rtu-tcp) or several (--gateway).
//
// Behind a gateway is one serial line: requests are answered one at a time
// across all connections, in the order they came, each held for the time the
// line takes to carry the request and its reply at `line_baud` (8N1, with
// the 3.5-character gap after each frame) plus the fault plan's delay. A
// unit id that is not behind it gets exception 11 (gateway target device
// failed to respond) in MBAP, and silence in RTU frames (no one on the line
// answers). At most `max_connections` connections are served; the next is
// accepted and closed at once, with a line on standard error.
//
// Single-threaded: Serve runs one poll loop.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/fault_plan.h"
#include "sim/modbus_server.h"
#include "sim/request_handler.h"
#include "sim/unit_clock.h"
#include "sim/unit_model.h"

namespace vedasim {

enum class WireFrames { kMbap, kRtu };

struct GatewaySetup {
  TcpEndpoint endpoint;
  WireFrames frames = WireFrames::kMbap;
  std::vector<int> units;           // the unit ids it answers, each a unit of its own
  std::size_t max_connections = 1;  // served at once
  int line_baud = 0;                // the serial line behind; 0: no line time
};

class GatewayServer {
 public:
  // Nullptr, with `why`, when the port cannot be taken. Unit i's
  // measurements walk from seed + i.
  static std::unique_ptr<GatewayServer> Listen(const GatewaySetup& setup, std::uint64_t seed,
                                               std::string& why);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // HOST:PORT with the port actually bound.
  const std::string& where() const { return where_; }
  // The units behind it, for the fault commands (which apply to each).
  std::vector<UnitModel*> Models();
  // Puts unit `unit` of the setup behind the port again, or takes it away
  // (it is then answered as an id the port does not have). False when the
  // setup has no such unit.
  bool SetPresent(int unit, bool present);

  // Serves until `hooks.stop_fd` turns readable (true), or fails (false,
  // with `why`).
  bool Serve(FaultPlan& plan, UnitClock& clock, const ModbusServer::Hooks& hooks, std::string& why);

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd = -1;
    std::string peer;
    std::vector<std::uint8_t> input;
    unsigned replies = 0;
    bool closed = false;
  };
  // The one request on the line: its frame, whose connection, when its
  // reply is due.
  struct OnLine {
    int fd = -1;
    std::vector<std::uint8_t> frame;
    Clock::time_point due;
  };

  GatewayServer(GatewaySetup setup, modbus_t* ctx);
  void Accept(const ModbusServer::Hooks& hooks);
  void Receive(Connection& c, const ModbusServer::Hooks& hooks);
  // The length of the whole request at the start of `c.input`; 0: not yet
  // whole. Drops what cannot be a request.
  std::size_t WholeRequest(Connection& c, const ModbusServer::Hooks& hooks);
  // Puts the next whole request (connections in turn after the last served)
  // on the line.
  void TakeNext(const FaultPlan& plan);
  void Reply(FaultPlan& plan, UnitClock& clock, const ModbusServer::Hooks& hooks);
  UnitModel* ModelOf(int unit);
  void Close(Connection& c, const ModbusServer::Hooks& hooks, const char* reason);

  GatewaySetup setup_;
  modbus_t* ctx_;  // builds the replies in the port's framing; never connects
  std::vector<std::unique_ptr<UnitModel>> models_;  // in setup_.units' order
  std::vector<bool> present_;                       // ditto
  int listen_fd_ = -1;
  std::string where_;
  std::vector<Connection> connections_;
  std::size_t next_turn_ = 0;
  std::optional<OnLine> on_line_;
  ReplyImage image_;
};

}  // namespace vedasim
