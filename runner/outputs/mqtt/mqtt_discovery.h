// Home-automation discovery: the retained config messages from which a hub
// that follows the MQTT discovery convention builds one device per unit,
// with entities that read the topics vedahost publishes anyway (the unit's
// retained document, its active alarms and its status). Pure functions from
// the unit's identity to topics and payloads, no I/O.
//
// Each message goes to <discovery prefix>/<component>/<node id>/<object id>/config,
// component "sensor", "binary_sensor", "number" or "switch". The node id is
// the site and the unit's data id in the characters such topics allow. The
// number entities (the two set-points) and the switch (on/off) write to the
// unit's <U>/set topic and exist only with commands over MQTT; without
// commands their config topics get an empty retained payload, which removes
// what an earlier run with commands left on the broker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner/config/site_config.h"
#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/store/round_board.h"

namespace vedahost {

// Who a unit is, as its discovery messages name it.
struct DiscoveryUnit {
  std::uint32_t data_id = 0;
  std::string name;   // from the site file; empty when none was given
  std::string topic;  // <prefix>/<U>, as the publisher uses it
  // How the unit takes the on/off command (code 320): the bare signal id
  // (rule-file mode) or a JSON object with "signal_id".
  bool bare_on_off_id = true;
};

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // compact JSON; empty: remove the entity
};

// The unit's config messages, retained, for `config` (resolved, with
// discovery on). Returns an empty text or why they cannot be published (a
// topic too long for MQTT); `messages` gets them in table order.
[[nodiscard]] std::string DiscoveryMessages(const MqttConfig& config, const DiscoveryUnit& unit,
                                            std::vector<DiscoveryMessage>& messages);

// The node id of a unit: [A-Za-z0-9_-] only. The site's other characters
// become '_', and then a hash of the site keeps two such sites apart.
std::string DiscoveryNodeId(const std::string& site, std::uint32_t data_id);

// With discovery on in `config`: every unit of `board` (its on/off shape
// from its settings in `units`, if given) into inputs.connect_messages, for
// the publisher to send at each connection. Returns an empty text or why
// the configs cannot be published.
[[nodiscard]] std::string AddDiscovery(const MqttConfig& config, const RoundBoard& board,
                                       const std::vector<UnitConfig>* units, MqttInputs& inputs);

}  // namespace vedahost
