// `vedahost check SITE.json`: a site file checked as a run would read it,
// without polling any unit.
#pragma once

#include <string>

namespace vedahost {

// Reads the site file, each unit's settings and rule files and the "mqtt"
// object (with its password file) by the run's own checks, then starts each
// unit's device on its settings, and takes its commands, as a run does
// before its first round; no unit is polled and no history is opened.
// Writes one line per problem on standard error ("vedahost: " and why) and
// returns 1, or writes the units' modes and a last line on standard output
// and returns 0. Warnings (settings keys the device ignores) do not fail it.
int CheckSite(const std::string& site, const std::string& plugin_path);

}  // namespace vedahost
