// The web server's request handling on random bytes: the front's framing
// (where a request ends, the size limits) and then the parsing and routing of
// the whole request, its path, query string and body, as the server answers it.
//
// Input: one control byte, then
// - control byte even: the raw bytes a client sends;
// - control byte odd: the target (path and query), a zero byte, and the body,
//   sent in a well-formed request whose method, content type and token the
//   control byte's other bits choose, so that inputs reach every handler.
//
// Every answer must be whole and never a 500; a 4xx answer carries a JSON
// body {"error": why} (the pages' own HTML 404 aside). Anything else aborts,
// and libFuzzer reports it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "runner/base/json_text.h"
#include "runner/outputs/web/http_front.h"
#include "runner/outputs/web/request_framing.h"
#include "runner/outputs/web/web_server.h"

using namespace vedahost;

namespace {

// Commands are answered at once, acknowledged.
class AcceptingCommands : public UnitCommands {
 public:
  std::string Submit(std::uint32_t, vedahost::device::UnitCommand command,
                     std::function<void(const ControlOutcome&)> done) override {
    ControlOutcome outcome;
    outcome.code = command.Code();
    outcome.status = 1;
    done(outcome);
    return {};
  }
};

// A history without records: the trend query runs up to its empty answer.
class EmptyHistory : public RecordHistory {
 public:
  std::string RecordsBetween(std::uint32_t, std::int64_t, std::int64_t, int,
                             std::vector<HistoryRecord>& out) override {
    out.clear();
    return {};
  }
};

struct Fixture {
  Fixture() : log(nullptr) {
    UnitView unit;
    unit.data_id = 3;
    unit.name = "unit 3";
    unit.link = "tcp://127.0.0.1:1502";
    board.Register(unit);
    board.WantDocuments();
    auto document = std::make_shared<Json::Value>(Json::objectValue);
    (*document)["回风平均温度"] = 23.1;
    board.PublishCompleted(3, document, 1700000000, 0.03);
    WebServer::Inputs inputs;
    inputs.board = &board;
    inputs.commands = &commands;
    inputs.history = &history;
    server =
        std::make_unique<WebServer>(std::move(inputs), WebAddress{"127.0.0.1", 8080}, "t0ken", log);
  }
  RoundBoard board;
  AcceptingCommands commands;
  EmptyHistory history;
  std::ostream log;  // no buffer: lines are dropped
  std::unique_ptr<WebServer> server;
};

int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
  const std::string digits = answer.substr(9, 3);
  if (digits.find_first_not_of("0123456789") != std::string::npos) std::abort();
  return std::stoi(digits);
}

// `bodiless`: the answer to HEAD, which carries the head only.
void CheckAnswer(const std::string& answer, bool bodiless) {
  const int status = StatusOf(answer);
  if (status >= 500 && status != 501 && status != 503) std::abort();
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  const std::string head = answer.substr(0, head_end);
  const std::string body = answer.substr(head_end + 4);
  if (status < 400) return;
  if (head.find("Content-Type: application/json") == std::string::npos) {
    // The pages' not-found page, for a person's browser.
    if (status == 404 && head.find("Content-Type: text/html") != std::string::npos) return;
    std::abort();
  }
  if (bodiless) return;
  Json::Value value;
  if (!ParseJsonText(body, value).empty()) std::abort();
  if (!value.isObject() || !value["error"].isString()) std::abort();
}

std::string WellFormed(std::uint8_t control, const std::string& input) {
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
  const std::size_t split = input.find('\0');
  const std::string target = input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : input.substr(split + 1);
  std::string request = std::string(kMethods[(control >> 1) % 6]) + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  if (control & 0x10) request += "X-Vedahost-Token: t0ken\r\n";
  request += (control & 0x20) ? "Content-Type: application/json\r\n"
                              : "Content-Type: application/x-www-form-urlencoded\r\n";
  if (control & 0x40) {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.empty()) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      request += size + body + "\r\n";
    }
    return request + "0\r\n\r\n";
  }
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string bytes = data[0] % 2 == 0 ? input : WellFormed(data[0], input);

  // As the front receives it: in two pieces, the split chosen by the input.
  RequestFraming framing;
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  framing.Add(std::string_view(bytes).substr(0, cut));
  framing.Add(std::string_view(bytes).substr(cut));
  ReceivedRequest request;
  request.remote_ip = "127.0.0.1";
  request.remote_port = 40000;
  request.local_ip = "127.0.0.1";
  request.local_port = 8080;
  switch (framing.state()) {
    case RequestFraming::State::kRefused: {
      if (framing.refusal_status() < 400 || framing.refusal().empty()) std::abort();
      CheckAnswer(HttpFront::ErrorAnswer(framing.refusal_status(), framing.refusal()), false);
      break;
    }
    case RequestFraming::State::kComplete: {
      if (framing.request().size() > bytes.size()) std::abort();
      request.bytes = framing.request();
      CheckAnswer(fixture.server->Answer(request), request.bytes.compare(0, 5, "HEAD ") == 0);
      break;
    }
    case RequestFraming::State::kNeedMore:
      break;
  }
  return 0;
}
