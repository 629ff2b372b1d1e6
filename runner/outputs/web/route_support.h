// What the server's routes share: a route, and the JSON answers and
// refusals they send.
#pragma once

#include <httplib.h>
#include <json/value.h>

#include <cstddef>
#include <string>

#include "runner/outputs/web/web_server.h"

namespace vedahost {

struct WebServer::Route {
  std::string method;
  std::string pattern;
  httplib::Server::Handler handler;
};

namespace web_route {

// A request's body, at most.
constexpr std::size_t kMaxBody = 16 * 1024;
inline constexpr const char* kJson = "application/json; charset=utf-8";
inline constexpr const char* kHtml = "text/html; charset=utf-8";

void SendJson(httplib::Response& response, const Json::Value& value, int status = 200);
// A refusal: `status` with the body {"error": why}.
void SendError(httplib::Response& response, int status, const std::string& why);
// A text from a request as a refusal or a log line shows it back: one line,
// cut short.
std::string Shown(const std::string& text);

}  // namespace web_route

}  // namespace vedahost
