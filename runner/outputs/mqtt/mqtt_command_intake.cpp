// Commands taken from the units' set topics, and their results.
#include <mosquitto.h>

#include "runner/outputs/mqtt/mqtt_publisher.h"

namespace vedahost {

namespace {

// A command as its log line names it: "control CODE 'INPUT' from TOPIC (id
// ID)", or "a command from TOPIC" when not even its code could be read. The
// input and id come from outside: kept on one line and cut short.
std::string CommandShown(const MqttCommand& command, const std::string& topic) {
  constexpr std::size_t kInputShown = 200;  // characters
  std::string shown =
      command.code == 0 ? std::string("a command") : "control " + std::to_string(command.code);
  if (command.code != 0 && !command.input.empty()) {
    shown += " " + QuotedForLine(command.input, kInputShown);
  }
  shown += " from " + topic;
  if (!command.id.isNull()) {
    // JSON text is one line already; a long one is cut.
    constexpr std::size_t kIdShown = 64;  // bytes
    const std::string id = Utf8Json(command.id);
    shown += " (id " + (id.size() <= kIdShown ? id : QuotedForLine(id, kIdShown)) + ")";
  }
  return shown;
}

// How a command ended, as the control line tells it.
std::string OutcomeShown(const ControlOutcome& o) {
  return "result " + std::to_string(o.result) + ", status " + std::to_string(o.status) +
         (o.reason.empty() ? "" : " (" + TextForLine(o.reason) + ")");
}

}  // namespace

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* p = static_cast<MqttPublisher*>(self);
  p->OnCommand(message->topic,
               std::string(static_cast<const char*>(message->payload),
                           static_cast<std::size_t>(message->payloadlen)),
               message->retain);
}

void MqttPublisher::OnCommand(const std::string& topic, const std::string& payload, bool retained) {
  auto it = set_topics_.find(topic);
  if (it == set_topics_.end()) return;
  const Unit& unit = units_[it->second];
  MqttCommand command;
  std::string why = retained ? "a retained command is not taken (publish commands unretained)"
                             : ParseMqttCommand(payload, command);
  // Each command gets one line, as the page's do: when it ends, or when it
  // is refused.
  const std::string shown = CommandShown(command, topic);
  std::optional<vedahost::device::UnitCommand> checked;
  if (why.empty()) checked = vedahost::device::UnitCommand::Parse(command.code, command.input, why);
  if (why.empty()) {
    const std::string line = unit.label + ": " + shown;
    why = inputs_.commands->Submit(
        unit.data_id, std::move(*checked),
        [this, data_id = unit.data_id, command, topic = unit.topic, line](const ControlOutcome& o) {
          Log(line + ": " + OutcomeShown(o));
          MqttOutbox::Message message;
          message.topic = topic + "/result";
          message.payload = ResultPayload(data_id, command, o);
          {
            MutexLock lock(intake_mutex_);
            intake_.messages.push_back(std::move(message));
          }
          wake_.SignalAll();
        });
  }
  if (!why.empty()) {
    // The why may quote the input.
    Log(unit.label + ": refused " + shown + ": " + TextForLine(why));
    ControlOutcome refused;
    refused.code = command.code;
    refused.result = -1;
    refused.status = 3;
    refused.reason = why;
    MqttOutbox::Message message;
    message.topic = unit.topic + "/result";
    message.payload = ResultPayload(unit.data_id, command, refused);
    waiting_.Add(std::move(message));
  }
}

}  // namespace vedahost
