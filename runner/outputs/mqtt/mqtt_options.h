// vedahost's --mqtt flags. They override the site file's "mqtt" object.
#pragma once

#include <CLI/CLI.hpp>
#include <vector>

#include "runner/outputs/mqtt/mqtt_config.h"

namespace vedahost {

class MqttFlags {
 public:
  // Adds --mqtt and the --mqtt-* flags to `app`.
  void Add(CLI::App& app);
  // Copies the flags that were given over `config`.
  void ApplyTo(MqttConfig& config) const;
  // With MQTT off: why a --mqtt-* flag that was given does not apply, or empty.
  [[nodiscard]] std::string GivenWithout() const;
  // The settings to run with: the site file's "mqtt" object (`site_file`
  // empty: none), then the flags over it, resolved. Writes a warning line to
  // standard error if there is one. Returns an empty text or why MQTT cannot
  // run; `mqtt.Enabled()` says whether it is on.
  [[nodiscard]] std::string Resolve(const std::string& site_file, MqttConfig& mqtt) const;

 private:
  MqttConfig given_;
  std::vector<std::pair<CLI::Option*, void (*)(const MqttConfig&, MqttConfig&)>> options_;
};

}  // namespace vedahost
