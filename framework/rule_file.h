// The rule file of rule-file mode: where a device looks for it and how its
// two forms fill the analogue-signal id map and the alarm id map.
//
// Both forms carry an "AI" part (document member name = signal id, signal
// name) and an "ALARM" part (alarm name = alarm id, optionally followed by a
// comma and further text):
//
//   ini:  [AI]
//         回风平均温度=150800310010,回风平均温度
//         [ALARM]
//         电源缺相告警=150800300010
//
//   yaml: AI:
//           回风平均温度: 150800310010,回风平均温度
//         ALARM:
//           电源缺相告警: 150800300010
#pragma once

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rule_file {

// JSON signal name to (signal id, signal name).
using SignalIdMap = std::map<std::string, std::pair<std::string, std::string>>;
// Alarm name to alarm id.
using AlarmIdMap = std::map<std::string, std::string>;

// The places a rule file may be, in the order they are tried, relative to the
// working directory: the data id before the device type, yaml before ini,
// "./ini/" before "./ini/vedara/".
inline std::vector<std::string> Candidates(unsigned int data_id, const std::string& device_type) {
  const std::string id = boost::lexical_cast<std::string>(data_id);
  std::vector<std::string> paths;
  for (const char* folder : {"./ini/", "./ini/vedara/"}) {
    for (const std::string& stem : {id, device_type}) {
      for (const char* extension : {".yaml", ".ini"}) {
        paths.push_back(folder + stem + extension);
      }
    }
  }
  return paths;
}

// The first candidate that exists, or the empty text when none does.
inline std::string Find(unsigned int data_id, const std::string& device_type) {
  for (const std::string& path : Candidates(data_id, device_type)) {
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return std::string();
}

inline bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// (text before the first comma, text after it); the whole text twice when it
// holds no comma.
inline std::pair<std::string, std::string> SplitAtFirstComma(const std::string& text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return {text, text};
  return {text.substr(0, comma), text.substr(comma + 1)};
}

// Reads the yaml form: a top-level mapping whose "AI" and "ALARM" mappings
// are both optional. Throws YAML::Exception when the file cannot be read or
// parsed, when "AI" or "ALARM" is a sequence, or when an entry is not a pair
// of scalars; entries stored before that stay.
inline void ReadYaml(const std::string& path, SignalIdMap& signals, AlarmIdMap& alarms) {
  const YAML::Node root = YAML::LoadFile(path);
  if (const YAML::Node ai = root["AI"]) {
    for (const auto& entry : ai) {
      signals[entry.first.as<std::string>()] = SplitAtFirstComma(entry.second.as<std::string>());
    }
  }
  if (const YAML::Node alarm = root["ALARM"]) {
    for (const auto& entry : alarm) {
      alarms[entry.first.as<std::string>()] =
          SplitAtFirstComma(entry.second.as<std::string>()).first;
    }
  }
}

// Reads the ini form, whose "AI" and "ALARM" sections are both required, and
// logs each alarm entry it stores. Throws boost::property_tree::ptree_error
// when the file cannot be read or parsed or a section is missing; entries
// stored before that stay.
inline void ReadIni(const std::string& path, SignalIdMap& signals, AlarmIdMap& alarms) {
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree);
  for (const auto& entry : tree.get_child("AI")) {
    signals[entry.first] = SplitAtFirstComma(entry.second.data());
  }
  for (const auto& entry : tree.get_child("ALARM")) {
    const std::string id = SplitAtFirstComma(entry.second.data()).first;
    alarms[entry.first] = id;
    std::cout << "alarmSignalIdMap_ " << entry.first << " : " << id << std::endl;
  }
}

}  // namespace rule_file
