/*
 * Wires the run's board, alarms, history and commands into a WebServer and starts it. Start()
 * checks the address and token first, then gathers the inputs, and creates the server last. The
 * inputs point into the sources instead of owning them, so the sources must outlive the server.
 */
#include "runner/outputs/web/web_output.h"

#include <algorithm>
#include <iostream>

#include "runner/base/std_streams.h"
#include "runner/outputs/web/command_gate.h"

namespace vedahost {

namespace {

// The alarms page: the alarm service's active alarms, the history file's
// recent events (none without a history file).
WebAlarmSource AlarmsFrom(const AlarmService& alarms, HistoryStore* history) {
  WebAlarmSource source;
  // Called when a request needs alarms, long after this function has returned: both captures must
  // still be alive then.
  source.active = [&alarms](std::optional<std::uint32_t> data_id) {
    return alarms.Active(data_id);
  };
  source.recent = [history](int count) {
    std::vector<WebAlarm> out;
    if (history == nullptr) return out;
    out = history->RecentEvents(count);
    std::reverse(out.begin(), out.end());  // newest first
    return out;
  };
  return source;
}

}  // namespace

WebOutput::WebOutput(const WebFlags& flags, const OutputSources& sources)
    : flags_(flags), sources_(sources) {}

std::string WebOutput::Start() {
  WebAddress address;
  // Address() is dereferenced unchecked, which is why the flags must hold an address.
  if (std::string why = ParseWebAddress(*flags_.Address(), address); !why.empty()) {
    return "--web: " + why;
  }
  std::string token;
  if (!flags_.TokenFile().empty()) {
    std::string warning;
    if (std::string why = ReadTokenFile(flags_.TokenFile(), token, warning); !why.empty()) {
      return "--web-token: " + why;
    }
    if (!warning.empty()) std::cerr << "vedahost: " << warning << std::endl;
  }
  sources_.board->WantDocuments();
  WebServer::Inputs inputs;
  inputs.board = sources_.board;
  inputs.active_count = [alarms = sources_.alarms](std::uint32_t data_id) {
    return alarms->ActiveCount(data_id);
  };
  inputs.alarms = AlarmsFrom(*sources_.alarms, sources_.history);
  if (sources_.history != nullptr) {
    // The web reads records through an object of its own on the history file's path. The server
    // gets a bare pointer to it; records_ is declared before server_ and so is destroyed after it.
    records_ = std::make_unique<SqliteRecordHistory>(sources_.history->Path());
    inputs.history = records_.get();
  }
  for (const UnitConfig& unit : *sources_.units) {
    inputs.units[unit.data_id] = WebSettingsFor(unit.settings);
  }
  inputs.commands = sources_.commands;
  server_ = std::make_unique<WebServer>(std::move(inputs), address, token, std::cerr);
  // No prefix is added, as the server's text already begins with "--web:".
  if (std::string why = server_->Start(); !why.empty()) return why;
  (sources_.live ? RunnerOutput() : std::cerr)
      << "vedahost: web page at " << server_->Url()
      << (server_->ReadOnly() ? " (read-only)" : " (commands need the token)") << std::endl;
  return {};
}

// There is no server if Start() was not called or failed early. The destructor calls this again
// after an explicit stop.
void WebOutput::Stop() {
  if (server_) server_->Stop();
}

}  // namespace vedahost
