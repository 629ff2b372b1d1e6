// A command from the page: its checks, the queue and the wait for its outcome.
#include <httplib.h>

#include <chrono>
#include <future>

#include "runner/base/json_text.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/route_support.h"
#include "runner/outputs/web/web_server.h"

namespace vedahost {

namespace {

using web_route::kMaxBody;
using web_route::SendError;
using web_route::SendJson;
using web_route::Shown;

// A command's body is a flat object.
constexpr int kMaxBodyDepth = 4;

// A command is followed for five rounds after it is issued (as --control is);
// the page waits that long and a little more for its outcome.
constexpr int kRoundsFollowed = 5;

std::string Field(const httplib::Request& request, const Json::Value& body, const char* name) {
  // A member of the JSON body wins over a request parameter of the same name, and one of another
  // type, such as true or null, gives an empty text instead of falling back. Numbers become text,
  // so 21.5 and "21.5" meet the same checks.
  if (body.isObject() && body.isMember(name)) {
    const Json::Value& value = body[name];
    if (value.isString()) return value.asString();
    if (value.isNumeric() && !value.isBool()) return value.asString();
    return {};
  }
  return request.has_param(name) ? request.get_param_value(name) : std::string();
}

std::string TokenOf(const httplib::Request& request, const Json::Value& body) {
  // The first carrier present decides: a wrong or empty X-Vedahost-Token is not made good by a
  // Bearer header or a token field.
  if (request.has_header("X-Vedahost-Token")) return request.get_header_value("X-Vedahost-Token");
  const std::string authorization = request.get_header_value("Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
  return Field(request, body, "token");
}

}  // namespace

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
  // Stays null when the content type is not JSON; Field then reads the request's parameters. It is
  // parsed before the token check because the token may be a member of it.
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
  // Comes before the lookup of the unit, so a caller without the token cannot learn here which
  // data ids exist.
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
    // Runs on each return below, the 429 included, which is why the object exists before the count
    // is raised.
    ~Waiting() { --count; }
  } waiting{controls_waiting_};
  // With 8 workers four commands may wait and the fifth is refused; with one worker, max keeps the
  // limit at 1 instead of 0.
  if (++controls_waiting_ > std::max(1, front_limits_.workers / 2)) {
    return refuse(429, "too many commands are waiting for their outcome; try again shortly");
  }

  // Read now, because Submit below is handed the command by move.
  const int code = command.checked->Code();
  // Shared with the callback, so an outcome that comes after this handler gave up still has a
  // promise to fill. The callback may run once only: a second set_value throws.
  auto outcome = std::make_shared<std::promise<ControlOutcome>>();
  std::future<ControlOutcome> done = outcome->get_future();
  if (std::string why =
          inputs_.commands->Submit(unit->data_id, std::move(*command.checked),
                                   [outcome](const ControlOutcome& o) { outcome->set_value(o); });
      !why.empty()) {
    return refuse(409, why);
  }
  Log(unit->Label() + ": " + command.description + " from " + from + " queued");
  // For an interval of 60 s this is (5 + 2) * 60 + 10 = 430 s.
  const auto wait = std::chrono::duration<double>((kRoundsFollowed + 2) * unit->interval + 10);
  Json::Value reply(Json::objectValue);
  reply["command"] = command.description;
  reply["code"] = code;
  // Waits in slices, so that a server being stopped does not wait for a unit
  // that has stopped too.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline &&
         done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
  }
  // The loop also ends on a stop or at the deadline, so the future is asked once more; get() would
  // block without an outcome.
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
  // Only status 1 counts as acknowledged; another outcome is answered with 502, its status and
  // reason still in the body.
  SendJson(res, reply, o.status == 1 ? 200 : 502);
}

}  // namespace vedahost
