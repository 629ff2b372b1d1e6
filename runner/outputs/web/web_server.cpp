/*
 * Answers HTTP requests by letting cpp-httplib parse and route them in memory, while HttpFront
 * owns the connections. A received request goes from the front through Answer() to the Router,
 * where PreRoute() checks host, path and method before a route's handler runs. The constructor
 * sets up the handlers and the route table, so that both are complete before Start() lets requests
 * in. Log lines share one stream under a mutex.
 */
#include "runner/outputs/web/web_server.h"

#include <httplib.h>

#include <algorithm>
#include <regex>
#include <set>

#include "runner/outputs/web/route_support.h"

namespace vedahost {

namespace {

using web_route::kMaxBody;
using web_route::SendError;
using web_route::Shown;

// Rendered records kept for charts drawn again: a few charts of each unit.

}  // namespace

// Serves one complete request from a buffer, the answer into another: the
// parsing and routing of cpp-httplib without its socket handling, which
// HttpFront does.
class WebServer::Router : public httplib::Server {
 public:
  // Runs httplib's own request processing on a stream that reads from `request` and collects what
  // is written in `answer`. The connection is treated as closing, as it carries a single request.
  std::string Answer(const ReceivedRequest& request) {
    RequestStream stream(request);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    // Nothing written means that httplib gave up before it had a response to send.
    if (stream.answer.empty()) {
      return HttpFront::ErrorAnswer(400, "the request could not be read");
    }
    // The move is spelled out because a member of a local object is not moved from by itself.
    return std::move(stream.answer);
  }

 private:
  class RequestStream : public httplib::Stream {
   public:
    explicit RequestStream(const ReceivedRequest& request) : request_(request) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    // At the end this returns 0, which httplib takes as the end of input. A request of 100 bytes
    // read 64 at a time gives 64, 36, then 0; read_ never passes the size, so the subtraction
    // cannot wrap.
    ssize_t read(char* ptr, size_t size) override {
      const std::size_t n = std::min(size, request_.bytes.size() - read_);
      std::copy_n(request_.bytes.data() + read_, n, ptr);
      read_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      answer.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = request_.remote_ip;
      port = request_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = request_.local_ip;
      port = request_.local_port;
    }
    // No socket: the request is read already.
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string answer;

   private:
    const ReceivedRequest& request_;
    std::size_t read_ = 0;
  };
};

// One route pattern with the methods registered for it, kept beside httplib's own tables so that
// PreRoute() can tell an unknown path (404) from a wrong method (405).
struct WebServer::PathMethods {
  std::string pattern;
  std::regex path;
  std::set<std::string> methods;
};

WebServer::WebServer(Inputs inputs, WebAddress address, std::string token, std::ostream& log)
    : inputs_(std::move(inputs)),
      address_(std::move(address)),
      token_(std::move(token)),
      log_(log),
      router_(std::make_unique<Router>()) {
  loopback_ = IsLoopbackListener(address_.host);
  // The same limit goes to the framing, which counts bytes as they arrive, and to httplib, which
  // checks again when it parses.
  front_limits_.framing.max_body = kMaxBody;
  router_->set_payload_max_length(kMaxBody);
  router_->set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  });
  router_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return PreRoute(request, response) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
      });
  // What the parser refuses by itself (a bad request line, a long URI) gets
  // the same JSON body as every other refusal.
  router_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        // A refusal sent through SendError() already has its body and must keep its own reason.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const int status = response.status;
        SendError(response, status,
                  status == 414   ? "the request's URI is too long"
                  : status == 413 ? "the body is larger than " + std::to_string(kMaxBody) + " bytes"
                  : status == 404 ? "not found"
                                  : "the request is malformed");
        return httplib::Server::HandlerResponse::Handled;
      }));
  router_->set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr e) {
        std::string what = "unknown exception";
        // An exception_ptr can be read only by rethrowing it. What was thrown goes to the log; the
        // client is told just "internal error".
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& thrown) {
          what = thrown.what();
        } catch (...) {
        }
        Log("internal error answering " + Shown(request.path) + ": " + what);
        SendError(response, 500, "internal error");
      });
  Routes();
}

WebServer::~WebServer() { Stop(); }

std::string WebServer::Url() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(port_) + "/";
}

void WebServer::Log(const std::string& line) {
  const MutexLock lock(log_mutex_);
  log_ << "vedahost: web: " + line + "\n" << std::flush;
}

// Without a source the count is 0, since calling an empty std::function would throw.
std::size_t WebServer::ActiveCount(std::uint32_t data_id) const {
  return inputs_.active_count ? inputs_.active_count(data_id) : 0;
}

bool WebServer::HostAllowed(const httplib::Request& request) const {
  if (!loopback_) return true;
  return request.get_header_value_count("Host") == 1 &&
         IsLoopbackHostHeader(request.get_header_value("Host"));
}

// Returns true once it has written the answer itself, so that routing stops. The host check comes
// first and so covers OPTIONS too.
bool WebServer::PreRoute(const httplib::Request& request, httplib::Response& response) const {
  if (!HostAllowed(request)) {
    SendError(response, 421, "this server answers only to a loopback host name");
    return true;
  }
  if (request.method == "OPTIONS") return false;  // the preflight's own refusal
  std::set<std::string> allowed;
  bool known = false;
  // Several patterns may match one path, so the methods of all of them are joined before the
  // method is judged.
  for (const PathMethods& path : paths_) {
    if (!std::regex_match(request.path, path.path)) continue;
    known = true;
    allowed.insert(path.methods.begin(), path.methods.end());
  }
  if (!known) {
    SendError(response, 404, "no such path: " + Shown(request.path));
    return true;
  }
  // httplib serves HEAD from the GET handlers, so HEAD is allowed wherever GET is.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  if (allowed.count(method) != 0) return false;
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  response.set_header("Allow", allow);
  SendError(response, 405, Shown(request.method) + " is not allowed here: " + allow);
  return true;
}

// The route's pattern must capture the data id as its first group. An id that does not parse gives
// a null view.
RoundBoard::View WebServer::UnitOf(const httplib::Request& request) const {
  const auto id = ParseDataId(request.matches[1]);
  return id ? inputs_.board->Get(*id) : nullptr;
}

std::string WebServer::Answer(const ReceivedRequest& request) { return router_->Answer(request); }

std::string WebServer::Start() {
  front_ = std::make_unique<HttpFront>(
      front_limits_, [this](const ReceivedRequest& request) { return Answer(request); },
      [this](const std::string& line) { Log(line); });
  // Listening comes before the port is read and serving begins, so port_ is set before the first
  // request is answered. After a failure front_ is dropped, and Stop() has nothing to stop.
  if (std::string why = front_->Listen(address_.host, address_.port); !why.empty()) {
    front_.reset();
    return "--web: cannot listen on " + address_.host + ":" + std::to_string(address_.port) + " (" +
           why + ")";
  }
  port_ = front_->Port();
  front_->Start();
  return {};
}

// Can run before Start(), after a failed one, and again from the destructor. The flag is set
// first, so it already holds while the front is stopping.
void WebServer::Stop() {
  stopping_ = true;
  if (front_) front_->Stop();
}

void WebServer::Routes() {
  std::vector<Route> routes = PageRoutes();
  for (Route& route : ApiRoutes()) routes.push_back(std::move(route));
  for (const Route& route : routes) {
    // Any method other than GET is registered as POST; a route with a third method would need a
    // branch of its own.
    if (route.method == "GET") {
      router_->Get(route.pattern, route.handler);
    } else {
      router_->Post(route.pattern, route.handler);
    }
    // Patterns are compared as text, so a GET and a POST route with the same pattern share one
    // entry and its regex is compiled once.
    auto same = std::find_if(paths_.begin(), paths_.end(),
                             [&](const PathMethods& p) { return p.pattern == route.pattern; });
    if (same == paths_.end()) {
      paths_.push_back({route.pattern, std::regex(route.pattern), {}});
      // push_back() may move the vector's elements, which leaves the old iterator invalid.
      same = paths_.end() - 1;
    }
    same->methods.insert(route.method);
  }
  // No cross-origin request is ever allowed: a preflight gets no CORS header.
  router_->Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    SendError(res, 405, "cross-origin requests are not served");
  });
}

}  // namespace vedahost
