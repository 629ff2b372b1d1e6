/*
 * Collects problems from each stage into one list before writing them, so a single pass can show
 * faults in the settings, the MQTT object and the units together. CheckSite fills the unit list
 * from the site file, then starts those units on the plug-in's provider even if earlier stages
 * found problems. The list alone decides the exit status, and the mode lines and summary appear
 * only when it is empty.
 */
#include "runner/app/site_check.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "host/smd_controller.h"
#include "runner/app/plugin.h"
#include "runner/base/std_streams.h"
#include "runner/config/site_config.h"
#include "runner/device/unit_startup.h"
#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/units/unit_host.h"
#include "runner/units/unit_session.h"

namespace vedahost {

namespace {

// The site's "mqtt" object as the MQTT output reads it, password file included.
std::vector<std::string> MqttProblems(const std::string& site) {
  MqttConfig mqtt;
  if (std::string why = LoadSiteMqtt(site, mqtt); !why.empty()) return {why};
  if (!mqtt.Enabled()) return {};
  std::string warning;
  if (std::string why = ResolveMqttConfig(mqtt, warning); !why.empty()) return {why};
  // Written at once instead of returned: anything in the returned list would turn the exit status
  // into 1.
  if (!warning.empty()) std::cerr << "vedahost: " << warning << std::endl;
  return {};
}

// Each unit as a run starts it: the start-up checks, then its device made and
// handed its settings (which reads its rule file), then its commands.
std::vector<std::string> UnitProblems(const std::vector<UnitConfig>& units, const Plugin& plugin,
                                      const std::string& plugin_path,
                                      std::vector<std::string>& mode_lines) {
  // The cast gives null when the first provider is of another type, and no unit can be started
  // then.
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) return {"plug-in " + plugin_path + " provides no Modbus device factory"};
  UnitStartup startup(DeviceTypeOf(*provider));
  RunSettings run;
  run.site = true;
  std::vector<std::string> problems;
  for (const UnitConfig& unit : units) {
    const std::string label = UnitLabel(unit) + ": ";
    std::string mode_line;
    if (std::string why = startup.Prepare(unit, mode_line); !why.empty()) {
      problems.push_back(label + why);
      continue;
    }
    // Lives for one turn of the loop, so each unit's session is destroyed before the next unit is
    // prepared.
    UnitSession session(unit, run, UnitHost::Sinks{}, nullptr);
    const UnitLogScope logging(session.Tag());
    if (std::string why = session.Start(*provider); !why.empty()) {
      problems.push_back(label + why);
      continue;
    }
    // A refused command does not end the loop: with two bad commands out of three, both are
    // reported.
    for (const auto& [code, input] : unit.controls) {
      if (std::string why = session.AddControl(code, input); !why.empty()) {
        problems.push_back(label + "control " + std::to_string(code) + ": " + why);
      }
    }
    if (!mode_line.empty()) mode_lines.push_back(label + mode_line);
  }
  return problems;
}

}  // namespace

int CheckSite(const std::string& site, const std::string& plugin_path) {
  std::vector<UnitConfig> units;
  std::vector<std::string> problems = SiteConfigProblems(site, units);
  for (std::string& why : MqttProblems(site)) {
    // A site file that cannot be read at all is said once.
    if (std::find(problems.begin(), problems.end(), why) == problems.end()) {
      problems.push_back(std::move(why));
    }
  }
  std::vector<std::string> mode_lines;
  // Declared here so that it outlives the provider and sessions, which UnitProblems lets go before
  // it returns; the devices' code is in the plug-in.
  Plugin plugin;
  if (std::string why = plugin.Load(plugin_path); !why.empty()) {
    problems.push_back(why);
  } else {
    for (std::string& why : UnitProblems(units, plugin, plugin_path, mode_lines)) {
      problems.push_back(std::move(why));
    }
  }
  for (const std::string& why : problems) std::cerr << "vedahost: " << why << std::endl;
  if (!problems.empty()) return 1;
  for (const std::string& line : mode_lines) RunnerOutput() << line << std::endl;
  RunnerOutput() << "site file " << site << ": " << units.size()
                 << (units.size() == 1 ? " unit" : " units") << ", no problems found" << std::endl;
  return 0;
}

}  // namespace vedahost
