#include "runner/outputs/web/web_server.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <set>

#include "runner/base/unit_label.h"
#include "runner/device/signal_layout.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/embedded_assets.h"
#include "runner/outputs/web/metrics.h"
#include "runner/outputs/web/pages.h"
#include "runner/outputs/web/trend_values.h"
#include "runner/outputs/web/web_views.h"

namespace {

constexpr int kWorkerThreads = 4;
constexpr std::size_t kMaxBody = 16 * 1024;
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

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The Host header's name, without the port and the brackets of an IPv6 address.
std::string HostName(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    const auto end = header.find(']');
    return end == std::string::npos ? header : header.substr(1, end - 1);
  }
  return header.substr(0, header.rfind(':'));
}

std::optional<std::uint32_t> DataIdOf(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string Field(const httplib::Request& request, const Json::Value& body, const char* name) {
  if (body.isObject() && body.isMember(name)) {
    const Json::Value& value = body[name];
    if (value.isString()) return value.asString();
    if (value.isNumeric()) return value.asString();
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

std::string ReadTokenFile(const std::string& path, std::string& token) {
  std::ifstream file(path);
  if (!file) return "token file " + path + " cannot be read";
  std::getline(file, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) return "token file " + path + " holds no token on its first line";
  return {};
}

WebServer::WebServer(Inputs inputs, WebAddress address, std::string token, std::ostream& log)
    : inputs_(std::move(inputs)),
      address_(std::move(address)),
      token_(std::move(token)),
      log_(log),
      server_(std::make_unique<httplib::Server>()) {
  if (inputs_.renderer != nullptr) {
    trend_values_ = std::make_unique<TrendValues>(*inputs_.renderer, kCachedRecords);
  }
}

WebServer::~WebServer() { Stop(); }

std::string WebServer::Url() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(port_) + "/";
}

void WebServer::Log(const std::string& line) {
  log_ << "vedahost: web: " + line + "\n" << std::flush;
}

std::size_t WebServer::ActiveCount(std::uint32_t data_id) const {
  return inputs_.active_count ? inputs_.active_count(data_id) : 0;
}

bool WebServer::HostAllowed(const httplib::Request& request) const {
  if (!loopback_) return true;
  return IsLoopbackHost(HostName(request.get_header_value("Host")));
}

RoundBoard::View WebServer::UnitOf(const httplib::Request& request) const {
  const auto id = DataIdOf(request.matches[1]);
  return id ? inputs_.board->Get(*id) : nullptr;
}

std::string WebServer::Start() {
  loopback_ = IsLoopbackHost(address_.host);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->set_payload_max_length(kMaxBody);
  server_->set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  });
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (HostAllowed(request)) return httplib::Server::HandlerResponse::Unhandled;
        SendError(response, 421, "this server answers only to a loopback host name");
        return httplib::Server::HandlerResponse::Handled;
      });
  Routes();
  if (address_.port == 0) {
    port_ = server_->bind_to_any_port(address_.host);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(address_.host, address_.port)) {
    port_ = address_.port;
  }
  if (port_ <= 0) {
    return "--web: cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
           " (address in use, or not an address of this machine)";
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

void WebServer::Stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
}

void WebServer::Routes() {
  httplib::Server& s = *server_;
  s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(OverviewPage(inputs_.board->All(), inputs_.active_count), kHtml);
  });
  s.Get(R"(/units/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto unit = UnitOf(req)) return res.set_content(UnitPage(*unit), kHtml);
    res.status = 404;
    res.set_content(NotFoundPage("No unit with that data id in this run."), kHtml);
  });
  s.Get(R"(/units/(\d+)/trends)", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto unit = UnitOf(req)) return res.set_content(TrendsPage(*unit), kHtml);
    res.status = 404;
    res.set_content(NotFoundPage("No unit with that data id in this run."), kHtml);
  });
  s.Get(R"(/units/(\d+)/controls)", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto unit = UnitOf(req)) {
      return res.set_content(ControlsPage(*unit, ReadOnly(), inputs_.commands != nullptr), kHtml);
    }
    res.status = 404;
    res.set_content(NotFoundPage("No unit with that data id in this run."), kHtml);
  });
  s.Get("/alarms", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(AlarmsPage(), kHtml);
  });
  s.Get(R"(/assets/[a-z.]+)", [](const httplib::Request& req, httplib::Response& res) {
    const EmbeddedAsset* asset = FindAsset(req.path);
    if (asset == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(asset->content.data(), asset->content.size(), asset->content_type);
  });

  s.Get("/api/units", [this](const httplib::Request&, httplib::Response& res) {
    Json::Value units(Json::arrayValue);
    for (const auto& unit : inputs_.board->All()) {
      units.append(UnitJson(*unit, ActiveCount(unit->data_id)));
    }
    SendJson(res, units);
  });
  s.Get(R"(/api/units/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto unit = UnitOf(req)) return SendJson(res, UnitJson(*unit, ActiveCount(unit->data_id)));
    SendError(res, 404, "no unit with that data id in this run");
  });
  s.Get(R"(/api/units/(\d+)/document)",
        [this](const httplib::Request& req, httplib::Response& res) {
          auto unit = UnitOf(req);
          if (!unit) return SendError(res, 404, "no unit with that data id in this run");
          Json::Value body(Json::objectValue);
          body["data_id"] = unit->data_id;
          body["completed_at"] = Json::Int64(unit->completed_at);
          body["sequence"] = Json::UInt64(unit->sequence);
          body["rounds_completed"] = Json::UInt64(unit->rounds_completed);
          body["document"] = unit->document ? *unit->document : Json::Value();
          SendJson(res, body);
        });
  s.Get(R"(/api/units/(\d+)/export)", [this](const httplib::Request& req, httplib::Response& res) {
    auto unit = UnitOf(req);
    if (!unit) return SendError(res, 404, "no unit with that data id in this run");
    if (!unit->document_text) return SendError(res, 503, "no round has completed yet");
    res.set_content(*unit->document_text + "\n", kJson);
  });
  s.Get(R"(/api/units/(\d+)/history)",
        [this](const httplib::Request& req, httplib::Response& res) { History(req, res); });
  s.Post(R"(/api/units/(\d+)/control)",
         [this](const httplib::Request& req, httplib::Response& res) { Control(req, res); });
  s.Get("/api/layout",
        [](const httplib::Request&, httplib::Response& res) { SendJson(res, LayoutJson()); });
  s.Get("/api/alarms", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::uint32_t> only;
    if (req.has_param("unit")) {
      only = DataIdOf(req.get_param_value("unit"));
      if (!only) return SendError(res, 400, "unit: not a data id");
    }
    int last = 50;
    if (req.has_param("last")) {
      const std::string text = req.get_param_value("last");
      if (text.empty() || text.size() > 4 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        return SendError(res, 400, "last: a number of events from 1 to 200");
      }
      last = std::clamp(std::stoi(text), 1, kMaxEvents);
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
      body["links"].append(UnitJson(*unit, ActiveCount(unit->data_id)));
    }
    SendJson(res, body);
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(inputs_.board->All(), inputs_.active_count),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  // No cross-origin request is ever allowed: a preflight gets no CORS header.
  s.Options(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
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
      return SendError(res, 400, "signal '" + key + "' is not a numeric signal");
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
    return SendError(res, 400, "range: hour, day or week");
  }
  int points = kDefaultPoints;
  if (req.has_param("points")) {
    const std::string text = req.get_param_value("points");
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return SendError(res, 400, "points: a number from 1 to 1000");
    }
    points = std::clamp(std::stoi(text), 1, kMaxPoints);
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
  body["unreadable"] = Json::UInt64(unreadable);
  body["series"] = series;
  SendJson(res, body);
}

void WebServer::Control(const httplib::Request& req, httplib::Response& res) {
  const std::string from = req.remote_addr;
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
    Json::Reader reader;
    if (!reader.parse(req.body, body) || !body.isObject()) {
      return refuse(400, "the body is not a JSON object");
    }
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
