// vedahost's web page and API: an overview of the run's units, a page of
// every signal of a unit, the alarms, trends from the history, controls, a
// JSON API under /api/ and /metrics for Prometheus.
//
// The server runs on threads of its own (cpp-httplib's listener and worker
// pool). It reads each unit's last completed round from the round board and
// nothing from a port thread or a live device; trends come from the history
// file, rendered by scratch devices; commands go through UnitCommands.
//
// Security: commands are refused unless a token was configured and the
// request carries it (header X-Vedahost-Token, "Authorization: Bearer", or
// form field "token") and passes the same-origin check. No CORS header is
// ever sent. Every text a page shows is escaped (the script sets text only).
// Bound to a loopback address, the server answers only requests whose Host
// names a loopback address, so another site cannot reach it by rebinding a
// name to 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runner/outputs/web/trend_values.h"
#include "runner/outputs/web/web_inputs.h"
#include "runner/store/round_board.h"
#include "runner/units/unit_commands.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

struct WebAddress {
  std::string host = "127.0.0.1";
  int port = 8080;
};

// "HOST:PORT", "[IPv6]:PORT" or "PORT" (on 127.0.0.1). Port 0 picks a free
// port. Returns an empty text or why the address cannot be used.
[[nodiscard]] std::string ParseWebAddress(const std::string& text, WebAddress& address);

// Reads the token: the file's first line, without its line end; an empty
// token is refused. Returns an empty text or why not.
[[nodiscard]] std::string ReadTokenFile(const std::string& path, std::string& token);

class WebServer {
 public:
  struct Inputs {
    const RoundBoard* board = nullptr;
    std::function<std::size_t(std::uint32_t)> active_count;  // may be empty
    WebAlarmSource alarms;                                   // members may be empty
    RecordHistory* history = nullptr;                        // null: no trends
    RecordRenderer* renderer = nullptr;                      // null: no trends
    UnitCommands* commands = nullptr;                        // null: commands unavailable
    std::map<std::uint32_t, WebUnitSettings> units;
  };

  // `token` empty: read-only. Diagnostics go to `log`, one line each.
  WebServer(Inputs inputs, WebAddress address, std::string token, std::ostream& log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving. Returns an empty text or why not.
  [[nodiscard]] std::string Start();
  void Stop();

  // The page's address, "http://127.0.0.1:8080/", once started.
  std::string Url() const;
  int Port() const { return port_; }
  bool ReadOnly() const { return token_.empty(); }

 private:
  void Routes();
  bool HostAllowed(const httplib::Request& request) const;
  void Control(const httplib::Request& request, httplib::Response& response);
  void History(const httplib::Request& request, httplib::Response& response);
  RoundBoard::View UnitOf(const httplib::Request& request) const;
  std::size_t ActiveCount(std::uint32_t data_id) const;
  void Log(const std::string& line);

  Inputs inputs_;
  WebAddress address_;
  std::string token_;
  std::ostream& log_;
  std::unique_ptr<TrendValues> trend_values_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool loopback_ = true;
  std::atomic<bool> stopping_{false};
};
