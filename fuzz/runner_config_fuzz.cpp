// The runner's configuration readers on random bytes: the site file (with a
// settings file beside it) and the device settings' "reportSetting" object.
//
// Input: one control byte, then
// - control byte even: the site file's bytes, a zero byte, and the bytes of
//   "settings.json" in the same directory (a site file may name it);
// - control byte odd: device settings JSON text.
//
// Either reader must answer with a result, never an exception: a site file
// is used or refused with a reason; report settings are taken whole or refused
// with a reason and the table left as it was. Anything else aborts, and
// libFuzzer reports it.
#include <json/reader.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner/config/site_config.h"
#include "runner/device/report_settings.h"

using namespace vedahost;

namespace {

std::string g_dir;  // private directory for the files of one input

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void CheckSiteFile(const std::string& input) {
  const std::size_t split = input.find('\0');
  Write(g_dir + "/site.json", input.substr(0, split));
  Write(g_dir + "/settings.json", split == std::string::npos ? "{}" : input.substr(split + 1));

  std::vector<UnitConfig> units;
  const std::string why = LoadSiteConfig(g_dir + "/site.json", units);
  if (!why.empty()) return;
  // A site file that is used names at least one unit, each on a transport
  // that can be opened: a host and a port, or a serial device.
  if (units.empty()) std::abort();
  for (const UnitConfig& unit : units) {
    if (const auto* tcp = std::get_if<TcpEndpoint>(&unit.transport)) {
      if (tcp->host.empty() || tcp->port < 1 || tcp->port > 65535) std::abort();
    } else if (std::get<SerialLine>(unit.transport).device.empty()) {
      std::abort();
    }
  }
}

bool SameSetting(const SMDVDevice::BAOSetting& a, const SMDVDevice::BAOSetting& b) {
  return a.absEnabled == b.absEnabled && a.absDelta == b.absDelta && a.pctEnabled == b.pctEnabled &&
         a.pctDelta == b.pctDelta && a.periodEnabled == b.periodEnabled &&
         a.periodMinutes == b.periodMinutes && a.lastReportTime == b.lastReportTime &&
         a.lastReportValue == b.lastReportValue;
}

void CheckReportSettings(const std::string& input) {
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value settings;
  std::string errors;
  if (!reader->parse(input.data(), input.data() + input.size(), &settings, &errors)) return;

  SMDVDevice::BAOSetting earlier;
  earlier.absEnabled = true;
  earlier.absDelta = 1.5f;
  std::map<std::string, SMDVDevice::BAOSetting> table{{"150600311010", earlier}};
  std::string why;
  if (LoadReportSettings(settings, table, why)) {
    // Every signal id of the settings now has its entry.
    static const char kKey[] = "reportSetting";
    const Json::Value* members =
        settings.isObject() ? settings.find(kKey, kKey + sizeof kKey - 1) : nullptr;
    if (members != nullptr && members->isObject()) {
      for (const std::string& id : members->getMemberNames()) {
        if (table.count(id) == 0) std::abort();
      }
    }
  } else {
    // Refused with a reason, and nothing taken.
    if (why.empty() || table.size() != 1 || table.count("150600311010") == 0 ||
        !SameSetting(table["150600311010"], earlier)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = (std::filesystem::temp_directory_path() / "runner_config_fuzz-XXXXXX").string();
  if (mkdtemp(g_dir.data()) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    CheckSiteFile(input);
  } else {
    CheckReportSettings(input);
  }
  return 0;
}
