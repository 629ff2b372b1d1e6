// `vedahost --version`.
#pragma once

#include <string>

namespace vedahost {

// Writes vedahost's version and the plug-in it loads (path and device type)
// on standard output. Returns 0, or 1 with one line on standard error when
// the plug-in cannot be loaded.
int PrintVersion(const std::string& plugin_path);

}  // namespace vedahost
