#include "runner/outputs/mqtt/mqtt_discovery.h"

#include <json/value.h>

#include <cstdio>

#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/device/unit_command.h"
#include "runner/device/unit_modes.h"
#include "runner/outputs/mqtt/mqtt_payloads.h"

namespace vedahost {

namespace {

namespace device = vedahost::device;
using device::KeySignal;

// An entity's document member; null for entities of the active-alarm list.
constexpr const char* Member(KeySignal signal) { return device::MemberOf(signal); }

// How an entity reads its state topic.
enum class Reading {
  kMember,       // a numeric document member, as it is
  kCount,        // the number of active alarms
  kAnyAlarm,     // ON while any alarm is active
  kMemberIs,     // ON while a document member shows `on_text`
  kSetPoint,     // a set-point member; written with code 310
  kOnOffSwitch,  // ON while a member shows `on_text`; written with code 320
};

// One entity of every unit's device. `key` is the document member read;
// null for entities of the active-alarm list.
struct EntityRow {
  const char* component;
  const char* object_id;
  const char* name;
  Reading reading;
  const char* key;
  const char* state_class;   // sensors; null: none
  const char* device_class;  // null: the one the member's unit implies, if any
  const char* on_text;       // kMemberIs, kOnOffSwitch
  // kSetPoint: the set-point written, with the range the device takes; the
  // step is the one it accepts ("at most one decimal").
  const vedadud_commands::SetPoint* set_point;
  double step;
};

constexpr EntityRow Sensor(const char* object_id, const char* name, KeySignal signal,
                           const char* state_class = "measurement") {
  return {"sensor",    object_id, name,    Reading::kMember, Member(signal),
          state_class, nullptr,   nullptr, nullptr,          0};
}

constexpr EntityRow SetPointEntity(const char* object_id, const char* name,
                                   const device::SetPointRow& row) {
  return {"number", object_id, name,    Reading::kSetPoint, Member(row.shown_by),
          nullptr,  nullptr,   nullptr, &row.set_point,     0.1};
}

// The unit's key signals, its alarms, its running state, the two set-points
// and on/off, in the order a hub lists them.
constexpr EntityRow kEntities[] = {
    Sensor("return_air_temperature", "Return-air temperature", KeySignal::kReturnAirTemperature),
    Sensor("supply_air_temperature", "Supply-air temperature", KeySignal::kSupplyAirTemperature),
    Sensor("return_air_humidity", "Return-air humidity", KeySignal::kReturnAirHumidity),
    Sensor("supply_air_humidity", "Supply-air humidity", KeySignal::kSupplyAirHumidity),
    Sensor("return_air_dew_point", "Return-air dew point", KeySignal::kReturnAirDewPoint),
    Sensor("outdoor_temperature", "Outdoor temperature", KeySignal::kOutdoorTemperature),
    Sensor("discharge_temperature", "Discharge temperature", KeySignal::kDischargeTemperature),
    Sensor("suction_pressure", "Suction pressure", KeySignal::kSuctionPressure),
    Sensor("condensing_pressure", "Condensing pressure", KeySignal::kCondensingPressure),
    Sensor("filter_pressure_drop", "Filter pressure drop", KeySignal::kFilterPressureDrop),
    Sensor("compressor_frequency", "Compressor frequency", KeySignal::kCompressorFrequency),
    Sensor("cooling_demand", "Cooling demand", KeySignal::kCoolingDemand),
    Sensor("supply_voltage", "Supply voltage", KeySignal::kSupplyVoltage),
    Sensor("power", "Power", KeySignal::kPower),
    Sensor("running_time", "Running time", KeySignal::kRunningTime, "total_increasing"),
    {"sensor", "active_alarms", "Active alarms", Reading::kCount, nullptr, "measurement", nullptr,
     nullptr, nullptr, 0},
    {"binary_sensor", "problem", "Problem", Reading::kAnyAlarm, nullptr, nullptr, "problem",
     nullptr, nullptr, 0},
    {"binary_sensor", "running", "Running", Reading::kMemberIs, Member(KeySignal::kRunState),
     nullptr, "running", device::kRunningText, nullptr, 0},
    SetPointEntity("return_air_temperature_set_point", "Return-air temperature set-point",
                   device::kSetPoints[0]),
    SetPointEntity("return_air_humidity_set_point", "Return-air humidity set-point",
                   device::kSetPoints[1]),
    {"switch", "on_off", "On/off", Reading::kOnOffSwitch, Member(KeySignal::kOnOffCommand), nullptr,
     "switch", device::kRunningText, nullptr, 0},
};

// A unit of measure of the document and what the hub calls it: its text
// there and the device class it implies. The hub's humidity class wants
// "%"; a superheat in K is a difference, which no class describes.
struct MeasureRow {
  const char* unit;
  const char* shown;
  const char* device_class;
};
constexpr MeasureRow kMeasures[] = {
    {"°C", "°C", "temperature"}, {"%RH", "%", "humidity"}, {"bar", "bar", "pressure"},
    {"Pa", "Pa", "pressure"},    {"A", "A", "current"},    {"V", "V", "voltage"},
    {"Hz", "Hz", "frequency"},   {"kW", "kW", "power"},    {"h", "h", "duration"},
    {"s", "s", "duration"},      {"%", "%", nullptr},      {"rpm", "rpm", nullptr},
    {"K", "K", nullptr},
};

const MeasureRow* MeasureOf(const std::string& unit) {
  for (const MeasureRow& row : kMeasures) {
    if (unit == row.unit) return &row;
  }
  return nullptr;
}

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The template that reads document member `key` of a <U>/document payload.
std::string DocumentMember(const char* key) {
  return std::string("value_json['document']['") + key + "']";
}

// The <U>/set payload of command 320 for `signal_id`, in the unit's shape.
std::string OnOffCommand(const char* signal_id, bool bare) {
  Json::Value command;
  command["code"] = 320;
  command["input"] = device::SwitchInputJson(signal_id, bare);
  return Utf8Json(command);
}

}  // namespace

std::string DiscoveryNodeId(const std::string& site, std::uint32_t data_id) {
  std::string node;
  bool changed = site.empty();
  for (char c : site) {
    node += Allowed(c) ? c : '_';
    changed = changed || !Allowed(c);
  }
  if (changed) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : site) hash = (hash ^ c) * 16777619u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "_%08x", static_cast<unsigned>(hash));
    node += hex;
  }
  return node + "_" + std::to_string(data_id);
}

std::string DiscoveryMessages(const MqttConfig& config, const DiscoveryUnit& unit,
                              std::vector<DiscoveryMessage>& messages) {
  const std::string node = DiscoveryNodeId(config.site, unit.data_id);
  Json::Value device;
  device["identifiers"].append("vedadud_" + node);
  device["name"] =
      unit.name.empty() ? config.site + " unit " + std::to_string(unit.data_id) : unit.name;
  device["manufacturer"] = "vedadud";
  device["model"] = "precision air conditioner";
  Json::Value availability(Json::arrayValue);
  // The process's status (its last will) and the unit's: both must read
  // online, as for any consumer.
  for (const std::string& topic : {config.prefix + "/status", unit.topic + "/status"}) {
    Json::Value entry;
    entry["topic"] = topic;
    entry["payload_available"] = "online";
    entry["payload_not_available"] = "offline";
    availability.append(entry);
  }
  const std::string document_topic = unit.topic + "/document";
  const std::string alarms_topic = unit.topic + "/alarms/active";

  for (const EntityRow& row : kEntities) {
    DiscoveryMessage message;
    message.topic = config.discovery_prefix + "/" + row.component + "/" + node + "/" +
                    row.object_id + "/config";
    if (std::string why = CheckTopicSize(message.topic); !why.empty()) return "mqtt: " + why;
    const bool writes = row.reading == Reading::kSetPoint || row.reading == Reading::kOnOffSwitch;
    if (writes && !config.commands) {
      messages.push_back(std::move(message));  // removes an earlier run's entity
      continue;
    }
    const SignalRow* signal = row.key != nullptr ? FindSignalRow(row.key) : nullptr;
    if (row.key != nullptr && signal == nullptr) {
      return std::string("mqtt: discovery: the document has no member ") + row.key;
    }
    Json::Value entity;
    entity["unique_id"] = node + "_" + row.object_id;
    entity["name"] = row.name;
    entity["device"] = device;
    entity["origin"]["name"] = "vedahost";
    entity["availability"] = availability;
    entity["availability_mode"] = "all";
    entity["qos"] = 1;
    entity["state_topic"] = row.key != nullptr ? document_topic : alarms_topic;
    if (row.state_class != nullptr) entity["state_class"] = row.state_class;
    const MeasureRow* measure = signal != nullptr ? MeasureOf(signal->unit) : nullptr;
    if (signal != nullptr && signal->numeric && !signal->unit.empty()) {
      if (measure == nullptr) return "mqtt: discovery: no unit of measurement for " + signal->unit;
      entity["unit_of_measurement"] = measure->shown;
      if (measure->device_class != nullptr) entity["device_class"] = measure->device_class;
    }
    if (row.device_class != nullptr) entity["device_class"] = row.device_class;
    switch (row.reading) {
      case Reading::kMember:
        entity["value_template"] = "{{ " + DocumentMember(row.key) + " }}";
        entity["suggested_display_precision"] = signal->decimals;
        break;
      case Reading::kCount:
        entity["value_template"] = "{{ value_json | length }}";
        break;
      case Reading::kAnyAlarm:
        entity["value_template"] = "{{ 'ON' if value_json | length > 0 else 'OFF' }}";
        break;
      case Reading::kMemberIs:
        entity["value_template"] =
            "{{ 'ON' if " + DocumentMember(row.key) + " == '" + row.on_text + "' else 'OFF' }}";
        break;
      case Reading::kSetPoint:
        entity["value_template"] = "{{ " + DocumentMember(row.key) + " }}";
        entity["command_topic"] = unit.topic + "/set";
        // Rounded: a slider's sum of steps may carry a binary fraction
        // that the unit would refuse as more than one decimal.
        entity["command_template"] =
            "{\"code\":310,\"input\":" +
            device::SetPointInput(row.set_point->signal_id, "{{ value | round(1) }}") + "}";
        entity["min"] = row.set_point->minimum;
        entity["max"] = row.set_point->maximum;
        entity["step"] = row.step;
        entity["mode"] = "box";
        break;
      case Reading::kOnOffSwitch:
        entity["value_template"] =
            "{{ 'ON' if " + DocumentMember(row.key) + " == '" + row.on_text + "' else 'OFF' }}";
        entity["command_topic"] = unit.topic + "/set";
        // The payloads are the commands; the state reads ON or OFF.
        entity["payload_on"] = OnOffCommand(device::kUnitOnSignalId, unit.bare_on_off_id);
        entity["payload_off"] = OnOffCommand(device::kUnitOffSignalId, unit.bare_on_off_id);
        entity["state_on"] = "ON";
        entity["state_off"] = "OFF";
        break;
    }
    message.payload = Utf8Json(entity);
    messages.push_back(std::move(message));
  }
  return {};
}

std::string AddDiscovery(const MqttConfig& config, const RoundBoard& board,
                         const std::vector<UnitConfig>* units, MqttInputs& inputs) {
  if (config.discovery_prefix.empty()) return {};
  for (const RoundBoard::View& view : board.All()) {
    DiscoveryUnit unit{view->data_id, view->name,
                       config.prefix + "/" + MqttPublisher::UnitLevel(*view), true};
    for (std::size_t i = 0; units != nullptr && i < units->size(); ++i) {
      const UnitConfig& u = (*units)[i];
      if (u.data_id == unit.data_id) unit.bare_on_off_id = TakesBareOnOffId(u.settings);
    }
    std::vector<DiscoveryMessage> messages;
    if (std::string why = DiscoveryMessages(config, unit, messages); !why.empty()) return why;
    for (DiscoveryMessage& m : messages) {
      inputs.connect_messages.emplace_back(std::move(m.topic), std::move(m.payload));
    }
  }
  return {};
}

}  // namespace vedahost
