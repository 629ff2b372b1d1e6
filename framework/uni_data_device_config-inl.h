// UniDataDevice, configuration half: loading the settings and rule file of
// the operating mode, and the per-round checks that use them. Included by
// uni_data_device.h only.
#pragma once

#include <iostream>
#include <string>

#include "framework/ao_report.h"
#include "framework/operating_mode.h"
#include "framework/rule_file.h"
#include "framework/setting_values.h"
#include "framework/threshold_rules.h"

// Turns a device's settings into lookup tables once, then judges completed rounds against them.
// InitSetting settles the operating mode and fills that mode's tables, so it has to run before the
// first round for the checks to have entries to work on. After each round in a checking mode,
// RoundDone refreshes doc_ and, holding docMutex_, runs either CheckAnalogSignals over
// aiSignalIdMap_ or CheckSignalThresholdMap over the four threshold tables. Alarm states and last
// reports are kept between rounds, so a result can depend on earlier ones.
template <typename Data, typename Protocol, int SpId>
int UniDataDevice<Data, Protocol, SpId>::InitSetting(const Json::Value& settings) {
  // The record is sent and stored as raw bytes, so it must carry its id itself.
  data_.data_id = this->DataId();
  // Without a given mode b_mode_ keeps its value, which is 1 after construction, so such a device
  // loads a rule file.
  if (const Json::Value* mode = operating_mode::Given(settings)) {
    b_mode_ = operating_mode::Read(*mode);
    std::cout << "InitSetting " << this->DataId() << " b_mode_:" << b_mode_ << std::endl;
  }
  switch (b_mode_) {
    case kRuleFileMode:
      LoadRuleFile();
      break;
    case kNetworkIdMode:
      LoadNetworkAlarmIds(settings);
      break;
    case kThresholdRuleMode:
      LoadThresholdRules(settings);
      break;
    default:
      break;
  }
  return Protocol::InitSetting(settings);
}

template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::LoadRuleFile() {
  const unsigned int id = this->DataId();
  const std::string type = this->DeviceType();
  const std::string path = rule_file::Find(id, type);
  if (path.empty()) {
    std::cout << "data_id:" << id << " model:" << type << " b ini not found" << std::endl;
  }
  std::cout << "parse ini/yaml filename:" << path << std::endl;
  // With no file, the maps and the list of skipped entries stay as they were.
  if (path.empty()) return;

  // A new rule file may have mended the entries skipped so far.
  skippedSignals_.clear();
  // Any path without this suffix goes to the ini reader. Both readers fill the same two maps, so
  // the checks need not know the format.
  if (rule_file::EndsWith(path, ".yaml")) {
    rule_file::ReadYaml(path, aiSignalIdMap_, alarmSignalIdMap_);
  } else {
    rule_file::ReadIni(path, aiSignalIdMap_, alarmSignalIdMap_);
  }

  std::cout << "AI " << id << std::endl;
  for (const auto& entry : aiSignalIdMap_) {
    std::cout << "first:" << entry.first << " second:" << entry.second.first
              << " name:" << entry.second.second << std::endl;
  }
}

// Adds or replaces one entry per object member, under that member's key. Nothing is cleared first,
// so keys from an earlier call stay when the new settings lack them.
template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::LoadNetworkAlarmIds(const Json::Value& settings) {
  std::cout << "here 1" << std::endl;
  const Json::Value* entries = setting_values::Present(settings, "thresholdSetting");
  if (entries == nullptr) return;
  std::cout << "here 2" << std::endl;
  if (!entries->isObject()) return;  // only an object has members

  const unsigned int id = this->DataId();
  for (const std::string& key : entries->getMemberNames()) {
    std::cout << "here " << key << std::endl;
    const Json::Value& entry = (*entries)[key];
    if (!entry.isObject()) continue;
    if (const Json::Value* name = setting_values::Present(entry, "SignalName")) {
      signalNameMap_[key] = setting_values::Text(*name);
    }
    std::string composite;
    for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
      if (const Json::Value* value = setting_values::Present(entry, part)) {
        composite += setting_values::Text(*value);
      } else {
        std::cout << id << " " << part << " is missing" << std::endl;
      }
      // Added for a missing part too, so each part keeps its position: "12", no ID and "3" give
      // "12;;3;".
      composite += ";";
    }
    std::cout << "mobile:" << key << ":" << composite << " level:" << this->signalLevels_[key]
              << " value:" << this->signalValues_[key] << std::endl;
    nmAlarmIdMap_[key] = composite;
  }
}

template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::LoadThresholdRules(const Json::Value& settings) {
  // Clearing comes before the settings are examined, so settings without a usable
  // "thresholdSetting" leave no rules. It also drops the active states of the old rules.
  upThresholdMap_.clear();
  up2ThresholdMap_.clear();
  lowThresholdMap_.clear();
  low2ThresholdMap_.clear();
  const Json::Value* entries = setting_values::Present(settings, "thresholdSetting");
  if (entries == nullptr || !entries->isObject()) return;

  for (const Json::Value& entry : *entries) {
    if (!entry.isObject()) continue;
    const Json::Value* id = setting_values::Present(entry, "ID");
    if (id == nullptr) continue;
    const std::string id_text = setting_values::Text(*id);
    if (id_text.empty()) continue;
    const Json::Value* name = setting_values::Present(entry, "SignalName");
    if (name == nullptr) continue;
    const std::string name_text = setting_values::Text(*name);
    if (name_text.empty()) continue;

    using threshold_rules::AddSignalThresholdRule;
    // The strings are setting keys, "Reconver" included; a corrected spelling here would no longer
    // match settings that use the present one.
    AddSignalThresholdRule(entry, name_text, id_text, "UpValue", "UpReconverValue", "UpAlarmLevel",
                           "001", upThresholdMap_);
    AddSignalThresholdRule(entry, name_text, id_text, "Up2Value", "Up2ReconverValue",
                           "Up2AlarmLevel", "002", up2ThresholdMap_);
    AddSignalThresholdRule(entry, name_text, id_text, "LowValue", "LowReconverValue",
                           "LowAlarmLevel", "003", lowThresholdMap_);
    AddSignalThresholdRule(entry, name_text, id_text, "Low2Value", "Low2ReconverValue",
                           "Low2AlarmLevel", "004", low2ThresholdMap_);
  }
}

template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::CheckAnalogSignals() {
  // The threshold id differs from the signal id in its fourth and ninth characters.
  constexpr std::size_t kThresholdIdMarks[] = {3, 8};
  for (const auto& entry : aiSignalIdMap_) {
    const std::string& key = entry.first;
    const std::string& signal_id = entry.second.first;
    // Index 8 is written below, so nine characters are the least that will do.
    if (signal_id.size() <= kThresholdIdMarks[1]) {
      ReportSkippedSignal(key, "its signal id \"" + signal_id + "\" is shorter than 9 characters");
      continue;
    }
    // Works on a copy because the report still needs the original id: "123456789" gives the
    // threshold id "123656781".
    std::string threshold_id = signal_id;
    threshold_id[kThresholdIdMarks[0]] = '6';
    threshold_id[kThresholdIdMarks[1]] = '1';

    const Json::Value& member = doc_[key];  // adds a null member when absent
    if (member.isNull()) continue;
    // A boolean true is therefore checked as 1.0, whereas CheckSignalThresholdMap passes booleans
    // over. Text must stop here, since asFloat would throw on it and end the round early.
    if (!member.isNumeric() && !member.isBool()) {  // jsoncpp reads a boolean as 0 or 1
      ReportSkippedSignal(key, "its document member is not a number");
      continue;
    }
    const float value = member.asFloat();
    this->CheckThreshold(threshold_id, entry.second.second, value, 1);
    // The threshold id is only the place to copy a report setting from; the report itself goes out
    // under the signal id.
    CheckAOReport(threshold_id, signal_id, member.asFloat());
  }
}

template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::ReportSkippedSignal(const std::string& key,
                                                              const std::string& why) {
  // Key and reason together form the set element, so an entry skipped for a new reason is logged
  // again.
  if (!skippedSignals_.insert(key + '\n' + why).second) return;
  std::cout << "aiSignalIdMap_ " << key << " skipped: " << why << std::endl;
}

template <typename Data, typename Protocol, int SpId>
void UniDataDevice<Data, Protocol, SpId>::CheckSignalThresholdMap(ThresholdMap& table, bool upper) {
  namespace rules = threshold_rules;
  for (auto& entry : table) {
    const std::string& name = entry.first;
    ThresholdRule& rule = entry.second;
    // Unlike operator[], find adds no member for an unknown name; the isObject test keeps it from
    // being called on any other kind of document.
    const Json::Value* member =
        doc_.isObject() ? doc_.find(name.data(), name.data() + name.size()) : nullptr;
    // A rule skipped here keeps its active state and reports nothing this round.
    if (member == nullptr || !member->isNumeric()) continue;  // booleans are not numeric
    const float current = member->asFloat();
    const float threshold = std::get<rules::kThreshold>(rule);
    bool& active = std::get<rules::kActive>(rule);
    // `active` refers into the table, so the result becomes the state the next round starts from;
    // a local copy would lose it.
    active = rules::NextActive(upper, active, current, threshold, std::get<rules::kRecovery>(rule));
    const std::string message =
        active ? rules::RaisedMessage(upper, current, threshold) : std::string();
    // Called for inactive rules as well, with an empty message, so the host also learns that an
    // alarm has ended.
    this->CheckThresholdBool(std::get<rules::kLevel>(rule), name, std::get<rules::kAlarmId>(rule),
                             rules::ValueText(current), message, active, 1);
  }
}

template <typename Data, typename Protocol, int SpId>
bool UniDataDevice<Data, Protocol, SpId>::CheckAOReport(const std::string& setting_source_id,
                                                        const std::string& signal_id, float value) {
  auto& settings = this->reportSettings_;
  auto it = settings.find(signal_id);
  if (it == settings.end()) {
    const auto source = settings.find(setting_source_id);
    if (source == settings.end()) return false;
    // From here on the signal has its own last report, and later changes to the source setting no
    // longer reach it.
    const SMDVDevice::BAOSetting copy = source->second;
    it = settings.emplace(signal_id, copy).first;
  }
  SMDVDevice::BAOSetting& setting = it->second;
  const std::time_t now = this->CalendarTimeNow();
  // A reading that is not due leaves the last report alone: after reporting 10, skipped readings
  // of 10.4 and 10.8 are both compared with 10, so slow drift adds up.
  if (!ao_report::Due(setting, value, now)) return false;
  setting.lastReportValue = value;
  setting.lastReportTime = static_cast<std::uint32_t>(now);
  // The qualification is needed because this class's three-argument CheckAOReport hides the
  // protocol's two-argument one.
  this->Protocol::CheckAOReport(signal_id, value);
  return true;
}
