#include "runner/device/settings_failure.h"

#include <yaml-cpp/exceptions.h>

#include <boost/property_tree/ptree.hpp>

#include "framework/rule_file.h"

namespace vedahost {

std::string SettingsFailureMessage(const SMDVDevice& device, const std::exception& error) {
  // The rule-file readers' own exceptions. The file is the one the device's
  // search finds: the same search, from the same working directory.
  const bool reader_failed =
      dynamic_cast<const YAML::Exception*>(&error) != nullptr ||
      dynamic_cast<const boost::property_tree::ptree_error*>(&error) != nullptr;
  if (reader_failed) {
    const std::string file = "rule file " + rule_file::Find(device.DataId(), device.DeviceType());
    // The ini reader's "No such node (ALARM)": a section the device reads is
    // missing, or empty (an empty section leaves no node behind).
    if (const auto* path = dynamic_cast<const boost::property_tree::ptree_bad_path*>(&error)) {
      const std::string section = path->path<boost::property_tree::ptree::path_type>().dump();
      return file + " has no [" + section + "] section, or an empty one: give it at least one " +
             "entry";
    }
    return file + ": " + error.what();
  }
  return "the device refused its settings: " + std::string(error.what());
}

}  // namespace vedahost
