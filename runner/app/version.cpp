/*
 * Prints the host's version before loading the plug-in, so that line appears even when the load
 * fails and the status is 1.
 */
#include "runner/app/version.h"

#include <iostream>

#include "runner/app/plugin.h"
#include "runner/base/std_streams.h"
#include "runner/device/unit_startup.h"

namespace vedahost {

int PrintVersion(const std::string& plugin_path) {
  RunnerOutput() << "vedahost " << VEDAHOST_VERSION << std::endl;
  Plugin plugin;
  if (std::string why = plugin.Load(plugin_path); !why.empty()) {
    std::cerr << "vedahost: " << why << std::endl;
    return 1;
  }
  // Null when the first provider is not a Modbus device factory; DeviceTypeOf below needs a real
  // one.
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) {
    std::cerr << "vedahost: plug-in " << plugin_path << " provides no Modbus device factory"
              << std::endl;
    return 1;
  }
  RunnerOutput() << "plug-in " << plugin_path << " (" << DeviceTypeOf(*provider) << ")"
                 << std::endl;
  return 0;
}

}  // namespace vedahost
