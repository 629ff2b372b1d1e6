// vedahost's web page and API: an overview of the run's units, a page of
// every signal of a unit, the alarms, trends from the history, controls, a
// JSON API under /api/ and /metrics for Prometheus.
//
// The server runs on threads of its own: HttpFront's connection loop, which
// receives each request whole within a fixed time and holds slow and idle
// clients without a thread, and its worker pool, which answers complete
// requests through cpp-httplib's request parser and router. It reads each unit's last completed
// round from the round board and nothing from a port thread or a live device; trends come from the
// history file, rendered by scratch devices; commands go through UnitCommands.
//
// Security: commands are refused unless a token was configured and the
// request carries it (header X-Vedahost-Token, "Authorization: Bearer", or
// form field "token") and passes the same-origin check. No CORS header is
// ever sent. Every text a page shows is escaped (the script sets text only).
// Bound to a loopback address, the server answers only requests whose Host
// is exactly "localhost", an IPv4 loopback address or "[::1]" (with or
// without a port), so another site cannot reach it by rebinding a name to
// 127.0.0.1.
//
// Whatever a client sends, a refusal is a 4xx status with a JSON body
// {"error": why}; a wrong method on a known path is 405. Numbers in query
// strings and bodies are plain decimal; JSON bodies go through ParseJsonText.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/device/unit_commands.h"
#include "runner/outputs/web/http_front.h"
#include "runner/outputs/web/plain_decimal.h"
#include "runner/outputs/web/token_file.h"
#include "runner/outputs/web/web_address.h"
#include "runner/outputs/web/web_inputs.h"
#include "runner/store/round_board.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vedahost {

class WebServer {
 public:
  struct Inputs {
    const RoundBoard* board = nullptr;
    std::function<std::size_t(std::uint32_t)> active_count;  // may be empty
    WebAlarmSource alarms;                                   // members may be empty
    RecordHistory* history = nullptr;                        // null: no trends
    UnitCommands* commands = nullptr;                        // null: commands unavailable
    std::map<std::uint32_t, WebUnitSettings> units;
  };

  // `token` empty: read-only. Diagnostics go to `log`, one line each.
  WebServer(Inputs inputs, WebAddress address, std::string token, std::ostream& log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Limits of the front (times, connection caps, worker count); before Start.
  void SetFrontLimits(const FrontLimits& limits) { front_limits_ = limits; }

  // Binds and starts serving. Returns an empty text or why not.
  [[nodiscard]] std::string Start();
  void Stop();

  // The page's address, "http://127.0.0.1:8080/", once started.
  std::string Url() const;
  int Port() const { return port_; }
  bool ReadOnly() const { return token_.empty(); }

  // The whole answer to one complete request (as HttpFront received it);
  // runs on any thread, also without Start.
  std::string Answer(const ReceivedRequest& request);

 private:
  class Router;
  struct Route;  // route_support.h
  // Every route: the pages' (page_routes.cpp), then the API's (api_routes.cpp).
  void Routes();
  std::vector<Route> PageRoutes();
  std::vector<Route> ApiRoutes();
  bool PreRoute(const httplib::Request& request, httplib::Response& response) const;
  bool HostAllowed(const httplib::Request& request) const;
  void Control(const httplib::Request& request, httplib::Response& response);  // control_route.cpp
  void History(const httplib::Request& request, httplib::Response& response);
  RoundBoard::View UnitOf(const httplib::Request& request) const;
  std::size_t ActiveCount(std::uint32_t data_id) const;
  void Log(const std::string& line) EXCLUDES(log_mutex_);

  Inputs inputs_;
  WebAddress address_;
  std::string token_;
  std::ostream& log_;
  std::unique_ptr<Router> router_;
  FrontLimits front_limits_;
  std::unique_ptr<HttpFront> front_;
  // Each path and the methods it takes, for 405 on the others.
  struct PathMethods;
  std::vector<PathMethods> paths_;
  int port_ = 0;
  bool loopback_ = true;
  std::atomic<bool> stopping_{false};
  // Commands waiting for their outcome, each on a worker: capped, so that
  // workers remain for pages.
  std::atomic<int> controls_waiting_{0};
  Mutex log_mutex_;  // one line to log_ at a time
};

}  // namespace vedahost
