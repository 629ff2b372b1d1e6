#include "runner/outputs/web/web_server.h"

#include <httplib.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "runner/base/json_text.h"
#include "runner/base/unit_label.h"
#include "runner/device/signal_layout.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/embedded_assets.h"
#include "runner/outputs/web/metrics.h"
#include "runner/outputs/web/pages.h"
#include "runner/outputs/web/trend_values.h"
#include "runner/outputs/web/web_views.h"

namespace {

constexpr std::size_t kMaxBody = 16 * 1024;
// A command's body is a flat object.
constexpr int kMaxBodyDepth = 4;
// Texts from a request shown back in a refusal or a log line.
constexpr std::size_t kMaxShown = 64;
constexpr int kDefaultPoints = 300;
constexpr int kMaxPoints = 1000;
constexpr int kMaxEvents = 200;
// Rendered records kept for charts drawn again: a few charts of each unit.
constexpr std::size_t kCachedRecords = 5000;
// A command is followed for five rounds after it is issued (as --control is);
// the page waits that long and a little more for its outcome.
constexpr int kRoundsFollowed = 5;
const char* const kJson = "application/json; charset=utf-8";
const char* const kHtml = "text/html; charset=utf-8";

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // The reals a page reads are shown values (24.1) and times: 15 significant
  // digits write each as it reads, not as 24.100000000000001.
  builder["precision"] = 15;
  return Json::writeString(builder, value) + "\n";
}

void SendJson(httplib::Response& response, const Json::Value& value, int status = 200) {
  response.status = status;
  response.set_content(JsonText(value), kJson);
}

void SendError(httplib::Response& response, int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  SendJson(response, body, status);
}

std::string Shown(const std::string& text) { return ShownText(text, kMaxShown); }

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number in plain decimal of at most `digits` digits.
std::optional<int> SmallNumber(const std::string& text, std::size_t digits) {
  if (!AllDigits(text) || text.size() > digits) return std::nullopt;
  return std::stoi(text);
}

// 127.x.y.z, each part a plain decimal number up to 255 without leading zeros.
bool IsIpv4Loopback(const std::string& name) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? name.find('.', start) : name.size();
    if (end == std::string::npos) return false;
    const std::string number = name.substr(start, end - start);
    if (!AllDigits(number) || number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
        std::stoi(number) > 255 || (part == 0 && number != "127")) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsLoopbackListener(const std::string& host) {
  return host == "localhost" || host == "::1" || IsIpv4Loopback(host);
}

std::string Field(const httplib::Request& request, const Json::Value& body, const char* name) {
  if (body.isObject() && body.isMember(name)) {
    const Json::Value& value = body[name];
    if (value.isString()) return value.asString();
    if (value.isNumeric() && !value.isBool()) return value.asString();
    return {};
  }
  return request.has_param(name) ? request.get_param_value(name) : std::string();
}

std::string TokenOf(const httplib::Request& request, const Json::Value& body) {
  if (request.has_header("X-Vedahost-Token")) return request.get_header_value("X-Vedahost-Token");
  const std::string authorization = request.get_header_value("Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
  return Field(request, body, "token");
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string ParseWebAddress(const std::string& text, WebAddress& address) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("]:");
    if (end == std::string::npos) return "'" + text + "' is not [IPv6]:PORT";
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty() || host.find(':') != std::string::npos) {
      return "'" + text + "' is not HOST:PORT (write an IPv6 address as [ADDRESS]:PORT)";
    }
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return "'" + text + "': the port must be a number from 0 to 65535";
  }
  address.host = host;
  address.port = std::stoi(port);
  return {};
}

std::string ReadTokenFile(const std::string& path, std::string& token, std::string& warning) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "token file " + path + " cannot be read";
  std::string line;
  std::getline(file, line);
  const char* const kSpace = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kSpace);
  token = first == std::string::npos
              ? std::string()
              : line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  if (token.empty()) return "token file " + path + " holds no token on its first line";
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warning = "web: other users can read the token file " + path + " (chmod 600 it)";
  }
  return {};
}

bool IsLoopbackHostHeader(const std::string& header) {
  std::string name = header;
  if (const auto colon = header.rfind(':');
      colon != std::string::npos && header.find(']', colon) == std::string::npos) {
    const std::string port = header.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return false;
    name = header.substr(0, colon);
  }
  return name == "localhost" || name == "[::1]" || IsIpv4Loopback(name);
}

std::optional<std::uint32_t> ParseDataId(const std::string& text) {
  if (!AllDigits(text) || text.size() > 10) return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Serves one complete request from a buffer, the answer into another: the
// parsing and routing of cpp-httplib without its socket handling, which
// HttpFront does.
class WebServer::Router : public httplib::Server {
 public:
  std::string Answer(const ReceivedRequest& request) {
    RequestStream stream(request);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    if (stream.answer.empty()) {
      return HttpFront::ErrorAnswer(400, "the request could not be read");
    }
    return std::move(stream.answer);
  }

 private:
  class RequestStream : public httplib::Stream {
   public:
    explicit RequestStream(const ReceivedRequest& request) : request_(request) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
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
  if (inputs_.renderer != nullptr) {
    trend_values_ = std::make_unique<TrendValues>(*inputs_.renderer, kCachedRecords);
  }
  loopback_ = IsLoopbackListener(address_.host);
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

std::size_t WebServer::ActiveCount(std::uint32_t data_id) const {
  return inputs_.active_count ? inputs_.active_count(data_id) : 0;
}

bool WebServer::HostAllowed(const httplib::Request& request) const {
  if (!loopback_) return true;
  return request.get_header_value_count("Host") == 1 &&
         IsLoopbackHostHeader(request.get_header_value("Host"));
}

bool WebServer::PreRoute(const httplib::Request& request, httplib::Response& response) const {
  if (!HostAllowed(request)) {
    SendError(response, 421, "this server answers only to a loopback host name");
    return true;
  }
  if (request.method == "OPTIONS") return false;  // the preflight's own refusal
  std::set<std::string> allowed;
  bool known = false;
  for (const PathMethods& path : paths_) {
    if (!std::regex_match(request.path, path.path)) continue;
    known = true;
    allowed.insert(path.methods.begin(), path.methods.end());
  }
  if (!known) {
    SendError(response, 404, "no such path: " + Shown(request.path));
    return true;
  }
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  if (allowed.count(method) != 0) return false;
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  response.set_header("Allow", allow);
  SendError(response, 405, Shown(request.method) + " is not allowed here: " + allow);
  return true;
}

RoundBoard::View WebServer::UnitOf(const httplib::Request& request) const {
  const auto id = ParseDataId(request.matches[1]);
  return id ? inputs_.board->Get(*id) : nullptr;
}

std::string WebServer::Answer(const ReceivedRequest& request) { return router_->Answer(request); }

std::string WebServer::Start() {
  front_ = std::make_unique<HttpFront>(
      front_limits_, [this](const ReceivedRequest& request) { return Answer(request); },
      [this](const std::string& line) { Log(line); });
  if (std::string why = front_->Listen(address_.host, address_.port); !why.empty()) {
    front_.reset();
    return "--web: cannot listen on " + address_.host + ":" + std::to_string(address_.port) + " (" +
           why + ")";
  }
  port_ = front_->Port();
  front_->Start();
  return {};
}

void WebServer::Stop() {
  stopping_ = true;
  if (front_) front_->Stop();
}

void WebServer::Routes() {
  using Handler = httplib::Server::Handler;
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  auto not_found_page = [](httplib::Response& res) {
    res.status = 404;
    res.set_content(NotFoundPage("No unit with that data id in this run."), kHtml);
  };
  const std::vector<Route> routes = {
      {"GET", "/",
       [this](const httplib::Request&, httplib::Response& res) {
         res.set_content(OverviewPage(inputs_.board->All(), inputs_.active_count), kHtml);
       }},
      {"GET", R"(/units/(\d+))",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) return res.set_content(UnitPage(*unit), kHtml);
         not_found_page(res);
       }},
      {"GET", R"(/units/(\d+)/trends)",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) return res.set_content(TrendsPage(*unit), kHtml);
         not_found_page(res);
       }},
      {"GET", R"(/units/(\d+)/controls)",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) {
           return res.set_content(ControlsPage(*unit, ReadOnly(), inputs_.commands != nullptr),
                                  kHtml);
         }
         not_found_page(res);
       }},
      {"GET", "/alarms",
       [this](const httplib::Request&, httplib::Response& res) {
         res.set_content(AlarmsPage(inputs_.board->All()), kHtml);
       }},
      {"GET", R"(/assets/[a-z.]+)",
       [](const httplib::Request& req, httplib::Response& res) {
         const EmbeddedAsset* asset = FindAsset(req.path);
         if (asset == nullptr) return SendError(res, 404, "no such asset");
         res.set_header("Cache-Control", "max-age=3600");
         res.set_content(asset->content.data(), asset->content.size(), asset->content_type);
       }},
      {"GET", "/api/units",
       [this](const httplib::Request&, httplib::Response& res) {
         Json::Value units(Json::arrayValue);
         for (const auto& unit : inputs_.board->All()) {
           units.append(UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendJson(res, units);
       }},
      {"GET", R"(/api/units/(\d+))",
       [this](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) {
           return SendJson(res, UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendError(res, 404, "no unit with that data id in this run");
       }},
      {"GET", R"(/api/units/(\d+)/document)",
       [this](const httplib::Request& req, httplib::Response& res) {
         auto unit = UnitOf(req);
         if (!unit) return SendError(res, 404, "no unit with that data id in this run");
         Json::Value body(Json::objectValue);
         body["data_id"] = unit->data_id;
         body["completed_at"] = Json::Int64(unit->completed_at);
         body["sequence"] = Json::UInt64(unit->sequence);
         body["rounds_completed"] = Json::UInt64(unit->rounds_completed);
         // A page that already holds publication `after` gets no document
         // until a newer one: most polls then cost a few bytes.
         const std::string after = req.has_param("after") ? req.get_param_value("after") : "";
         if (!after.empty() && (!AllDigits(after) || after.size() > 20)) {
           return SendError(res, 400, "after: a sequence number");
         }
         const bool unchanged =
             !after.empty() && std::strtoull(after.c_str(), nullptr, 10) == unit->sequence;
         body["unchanged"] = unchanged;
         body["document"] = unit->document && !unchanged ? *unit->document : Json::Value();
         SendJson(res, body);
       }},
      {"GET", R"(/api/units/(\d+)/export)",
       [this](const httplib::Request& req, httplib::Response& res) {
         auto unit = UnitOf(req);
         if (!unit) return SendError(res, 404, "no unit with that data id in this run");
         if (!unit->document_text) return SendError(res, 503, "no round has completed yet");
         res.set_content(*unit->document_text + "\n", kJson);
       }},
      {"GET", R"(/api/units/(\d+)/history)",
       [this](const httplib::Request& req, httplib::Response& res) { History(req, res); }},
      {"POST", R"(/api/units/(\d+)/control)",
       [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); }},
      {"GET", "/api/layout",
       [](const httplib::Request&, httplib::Response& res) { SendJson(res, LayoutJson()); }},
      {"GET", "/api/alarms",
       [this](const httplib::Request& req, httplib::Response& res) {
         std::optional<std::uint32_t> only;
         if (req.has_param("unit")) {
           only = ParseDataId(req.get_param_value("unit"));
           if (!only) return SendError(res, 400, "unit: not a data id");
         }
         int last = 50;
         if (req.has_param("last")) {
           const auto given = SmallNumber(req.get_param_value("last"), 4);
           if (!given) return SendError(res, 400, "last: a number of events from 1 to 200");
           last = std::clamp(*given, 1, kMaxEvents);
         }
         auto label = [this](std::uint32_t id) {
           auto unit = inputs_.board->Get(id);
           return unit ? unit->Label() : UnitLabel(id, {});
         };
         Json::Value body(Json::objectValue);
         body["active"] = Json::Value(Json::arrayValue);
         body["recent"] = Json::Value(Json::arrayValue);
         body["links"] = Json::Value(Json::arrayValue);
         if (inputs_.alarms.active) {
           for (const WebAlarm& a : inputs_.alarms.active(only))
             body["active"].append(AlarmJson(a, label(a.data_id)));
         }
         if (inputs_.alarms.recent) {
           for (const WebAlarm& a : inputs_.alarms.recent(last)) {
             if (!only || a.data_id == *only) body["recent"].append(AlarmJson(a, label(a.data_id)));
           }
         }
         for (const auto& unit : inputs_.board->All()) {
           if (only && unit->data_id != *only) continue;
           body["links"].append(UnitJson(*unit, ActiveCount(unit->data_id), Now()));
         }
         SendJson(res, body);
       }},
      {"GET", "/metrics",
       [this](const httplib::Request&, httplib::Response& res) {
         res.set_content(MetricsText(inputs_.board->All(), inputs_.active_count),
                         "text/plain; version=0.0.4; charset=utf-8");
       }},
  };
  for (const Route& route : routes) {
    if (route.method == "GET") {
      router_->Get(route.pattern, route.handler);
    } else {
      router_->Post(route.pattern, route.handler);
    }
    auto same = std::find_if(paths_.begin(), paths_.end(),
                             [&](const PathMethods& p) { return p.pattern == route.pattern; });
    if (same == paths_.end()) {
      paths_.push_back({route.pattern, std::regex(route.pattern), {}});
      same = paths_.end() - 1;
    }
    same->methods.insert(route.method);
  }
  // No cross-origin request is ever allowed: a preflight gets no CORS header.
  router_->Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    SendError(res, 405, "cross-origin requests are not served");
  });
}

void WebServer::History(const httplib::Request& req, httplib::Response& res) {
  auto unit = UnitOf(req);
  if (!unit) return SendError(res, 404, "no unit with that data id in this run");
  if (inputs_.history == nullptr || inputs_.renderer == nullptr) {
    return SendError(res, 503, "this run keeps no history (--no-history)");
  }
  // The chosen signals and where each is among the numeric signals.
  std::vector<const SignalRow*> chosen;
  std::vector<std::size_t> index;
  const std::size_t given = req.get_param_value_count("signal");
  for (std::size_t i = 0; i < given; ++i) {
    const std::string key = req.get_param_value("signal", i);
    const SignalRow* found = nullptr;
    for (const SignalRow* row : NumericSignals()) {
      if (row->key == key) found = row;
    }
    if (found == nullptr)
      return SendError(res, 400, "signal '" + Shown(key) + "' is not a numeric signal");
    if (std::find(chosen.begin(), chosen.end(), found) == chosen.end()) chosen.push_back(found);
  }
  if (chosen.empty()) {
    for (const std::string& key : kDefaultTrendSignals) {
      for (const SignalRow* row : NumericSignals()) {
        if (row->key == key) chosen.push_back(row);
      }
    }
  }
  const std::string range = req.has_param("range") ? req.get_param_value("range") : "hour";
  std::int64_t span = 0;
  if (range == "hour") {
    span = 3600;
  } else if (range == "day") {
    span = 86400;
  } else if (range == "week") {
    span = 7 * 86400;
  } else {
    return SendError(res, 400, "range: hour, day or week, not '" + Shown(range) + "'");
  }
  int points = kDefaultPoints;
  if (req.has_param("points")) {
    const auto given = SmallNumber(req.get_param_value("points"), 4);
    if (!given) return SendError(res, 400, "points: a number from 1 to 1000");
    points = std::clamp(*given, 1, kMaxPoints);
  }
  const std::int64_t to = Now();
  const std::int64_t from = to - span;
  std::vector<HistoryRecord> records;
  if (std::string why = inputs_.history->RecordsBetween(unit->data_id, from, to, points, records);
      !why.empty()) {
    Log(why);
    return SendError(res, 500, why);
  }
  const std::vector<const SignalRow*> numeric = NumericSignals();
  for (const SignalRow* row : chosen) {
    index.push_back(
        static_cast<std::size_t>(std::find(numeric.begin(), numeric.end(), row) - numeric.begin()));
  }
  Json::Value series(Json::arrayValue);
  for (const SignalRow* row : chosen) {
    Json::Value s(Json::objectValue);
    s["signal"] = row->key;
    s["unit"] = row->unit;
    s["points"] = Json::Value(Json::arrayValue);
    series.append(s);
  }
  std::size_t unreadable = 0;
  for (const HistoryRecord& record : records) {
    std::string why;
    auto values = trend_values_->Of(unit->data_id, record, why);
    if (!values) {
      ++unreadable;
      continue;
    }
    for (Json::ArrayIndex i = 0; i < series.size(); ++i) {
      const double value = (*values)[index[i]];
      if (std::isnan(value)) continue;
      Json::Value point(Json::arrayValue);
      point.append(Json::Int64(record.stored_at));
      point.append(value);
      series[i]["points"].append(point);
    }
  }
  Json::Value body(Json::objectValue);
  body["data_id"] = unit->data_id;
  body["range"] = range;
  body["from"] = Json::Int64(from);
  body["to"] = Json::Int64(to);
  body["records"] = Json::UInt64(records.size() - unreadable);
  // Records further apart than two of these steps have a hole between them.
  body["step"] = std::max(unit->interval, static_cast<double>(span) / points);
  body["unreadable"] = Json::UInt64(unreadable);
  body["series"] = series;
  SendJson(res, body);
}

void WebServer::Control(const httplib::Request& req, httplib::Response& res) {
  const std::string from = Shown(req.remote_addr);
  auto refuse = [&](int status, const std::string& why) {
    Log("refused a command from " + from + ": " + why);
    SendError(res, status, why);
  };
  if (ReadOnly()) return refuse(403, "read-only: vedahost was started without --web-token");
  if (std::string why =
          SameOriginCheck(req.get_header_value("Origin"), req.get_header_value("Host"),
                          req.get_header_value("Sec-Fetch-Site"));
      !why.empty()) {
    return refuse(403, why);
  }
  Json::Value body;
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) == 0) {
    JsonLimits limits;
    limits.max_bytes = kMaxBody;
    limits.max_depth = kMaxBodyDepth;
    limits.allow_comments = false;
    limits.allow_trailing_commas = false;
    limits.allow_extra = false;
    if (std::string why = ParseJsonText(req.body, body, limits); !why.empty()) {
      return refuse(400, "the body " + why);
    }
    if (!body.isObject()) return refuse(400, "the body is not a JSON object");
  }
  if (!TokenMatches(token_, TokenOf(req, body))) {
    return refuse(403, "the token is missing or wrong");
  }
  auto unit = UnitOf(req);
  if (!unit) return refuse(404, "no unit with that data id in this run");
  WebCommand command;
  auto settings = inputs_.units.find(unit->data_id);
  const WebUnitSettings unit_settings =
      settings == inputs_.units.end() ? WebUnitSettings{} : settings->second;
  if (std::string why =
          CommandFor(Field(req, body, "action"), Field(req, body, "value"), unit_settings, command);
      !why.empty()) {
    return refuse(400, why);
  }
  if (inputs_.commands == nullptr) return refuse(503, "this run takes no commands from the page");
  // Each waiting command holds a worker; half of them stay for pages.
  struct Waiting {
    std::atomic<int>& count;
    ~Waiting() { --count; }
  } waiting{controls_waiting_};
  if (++controls_waiting_ > std::max(1, front_limits_.workers / 2)) {
    return refuse(429, "too many commands are waiting for their outcome; try again shortly");
  }

  auto outcome = std::make_shared<std::promise<ControlOutcome>>();
  std::future<ControlOutcome> done = outcome->get_future();
  if (std::string why =
          inputs_.commands->Submit(unit->data_id, command.code, command.input,
                                   [outcome](const ControlOutcome& o) { outcome->set_value(o); });
      !why.empty()) {
    return refuse(409, why);
  }
  Log(unit->Label() + ": " + command.description + " from " + from + " queued");
  const auto wait = std::chrono::duration<double>((kRoundsFollowed + 2) * unit->interval + 10);
  Json::Value reply(Json::objectValue);
  reply["command"] = command.description;
  reply["code"] = command.code;
  // Waits in slices, so that a server being stopped does not wait for a unit
  // that has stopped too.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline &&
         done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    reply["status"] = -1;
    reply["reason"] = "no outcome in time; the command may still reach the unit";
    Log(unit->Label() + ": " + command.description + ": no outcome in time");
    return SendJson(res, reply, 504);
  }
  const ControlOutcome o = done.get();
  reply["result"] = o.result;
  reply["status"] = o.status;
  reply["acknowledged"] = o.status == 1;
  reply["reason"] = o.reason;
  Log(unit->Label() + ": " + command.description + ": status " + std::to_string(o.status) +
      (o.reason.empty() ? "" : " (" + o.reason + ")"));
  SendJson(res, reply, o.status == 1 ? 200 : 502);
}
