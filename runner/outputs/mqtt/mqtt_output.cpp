/*
 * Runs MQTT for one run: it asks the board for documents, adds the discovery messages to the
 * inputs, starts the publisher and only then listens for alarm events.
 */
#include "runner/outputs/mqtt/mqtt_output.h"

#include <iostream>

#include "runner/outputs/mqtt/mqtt_discovery.h"

namespace vedahost {

MqttOutput::MqttOutput(MqttConfig config, const OutputSources& sources)
    : config_(std::move(config)), sources_(sources) {}

std::string MqttOutput::Start() {
  sources_.board->WantDocuments();
  MqttInputs inputs;
  inputs.board = sources_.board;
  inputs.commands = sources_.commands;
  inputs.active_alarms = [alarms = sources_.alarms](std::uint32_t data_id) {
    return alarms->Active(data_id);
  };
  if (std::string why = AddDiscovery(config_, *sources_.board, sources_.units, inputs);
      !why.empty()) {
    return why;
  }
  publisher_ = std::make_unique<MqttPublisher>(
      config_, inputs, sources_.history != nullptr ? sources_.history->Path() : "", std::cerr);
  if (std::string why = publisher_->Start(); !why.empty()) return why;
  listener_ = sources_.alarms->AddListener(
      [p = publisher_.get()](const AlarmEvent& e) { p->OnAlarmEvent(e); });
  return {};
}

// The listener goes first because it holds a bare pointer to the publisher. The destructor calls
// this again, which is harmless for the listener: listener_ is -1 by then.
void MqttOutput::Stop() {
  if (listener_ >= 0) {
    sources_.alarms->RemoveListener(listener_);
    listener_ = -1;
  }
  if (publisher_) publisher_->Stop();
}

}  // namespace vedahost
