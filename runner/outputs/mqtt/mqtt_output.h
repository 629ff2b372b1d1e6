// MQTT as an output of the run: the publisher, fed by the round board and
// the alarm service, taking commands through the units' queues when asked.
#pragma once

#include <memory>
#include <string>

#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/outputs/output.h"

namespace vedahost {

class MqttOutput : public Output {
 public:
  // `config` is resolved and enabled.
  MqttOutput(MqttConfig config, const OutputSources& sources);
  ~MqttOutput() override { Stop(); }
  // Starts the client's thread and takes the alarm service's events (the
  // listener runs on the reporting port thread and only queues).
  [[nodiscard]] std::string Start() override;
  void Stop() override;

 private:
  MqttConfig config_;
  OutputSources sources_;
  std::unique_ptr<MqttPublisher> publisher_;
  int listener_ = -1;
};

}  // namespace vedahost
