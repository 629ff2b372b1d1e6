// The command payload of <unit>/set on random bytes, as the MQTT publisher
// takes it: parsed into a command, checked as the unit's control queue checks
// it, and queued.
//
// The parse must answer with a command or a reason, never an exception; a
// command it takes must be one the queue's check takes too or refuses with a
// reason; a refused payload leaves no command queued. Anything else aborts,
// and libFuzzer reports it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runner/outputs/mqtt/mqtt_payloads.h"
#include "runner/units/control_queue.h"

using namespace vedahost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  MqttCommand command;
  const std::string why = ParseMqttCommand(payload, command);
  if (!why.empty()) {
    if (payload.size() <= kMaxCommandPayloadBytes && why.find("bytes") != std::string::npos) {
      std::abort();  // a payload within the limit refused for its size
    }
    return 0;
  }
  if (payload.size() > kMaxCommandPayloadBytes) std::abort();  // taken past the limit
  ControlQueue queue;
  std::string refused;
  auto checked = vedahost::device::UnitCommand::Parse(command.code, command.input, refused);
  if (checked.has_value() != refused.empty()) std::abort();  // a command or a reason, never both
  if (checked) refused = queue.Add(std::move(*checked), [](const ControlOutcome&) {});
  if (refused.empty() != queue.Due()) std::abort();  // queued exactly when taken
  // Writing the result back must work for whatever was taken.
  ControlOutcome outcome{command.code, -1, 3, refused};
  if (ResultPayload(1, command, outcome).empty()) std::abort();
  return 0;
}
