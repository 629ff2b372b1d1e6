#include "runner/outputs/web/route_support.h"

#include <httplib.h>
#include <json/writer.h>

#include "runner/outputs/web/command_gate.h"

namespace vedahost {

namespace web_route {

namespace {

// Texts from a request shown back in a refusal or a log line.
constexpr std::size_t kMaxShown = 64;

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // The reals a page reads are shown values (24.1) and times: 15 significant
  // digits write each as it reads, not as 24.100000000000001.
  builder["precision"] = 15;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

void SendJson(httplib::Response& response, const Json::Value& value, int status) {
  response.status = status;
  response.set_content(JsonText(value), kJson);
}

void SendError(httplib::Response& response, int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  SendJson(response, body, status);
}

std::string Shown(const std::string& text) { return ShownText(text, kMaxShown); }

}  // namespace web_route

}  // namespace vedahost
