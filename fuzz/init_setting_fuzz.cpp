// Feeds random device settings and rule-file bytes to InitSetting, then
// completes one round with what was loaded.
//
// Input: one control byte, the settings JSON text, a zero byte, the rule-file
// bytes. Bits 0-2 of the control byte choose which of the eight places the
// rule file is written to; bit 3 set writes none. Input without a zero byte
// is settings only.
//
// Only the rule-file readers' and jsoncpp's exceptions may leave InitSetting;
// nothing may leave the round. Anything else aborts, and libFuzzer reports it.
#include <json/reader.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vedadud.h"
#include "framework/rule_file.h"

namespace {

constexpr unsigned int kDataId = 7;

bool ParseSettings(const std::string& text, Json::Value& settings) {
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &settings, &errors);
}

void PlaceRuleFile(std::uint8_t control, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::remove_all("ini", ec);
  if (control & 0x08) return;
  const std::string path = rule_file::Candidates(kDataId, "vedadud")[control & 0x07];
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The device looks for rule files relative to the working directory. Each
// input runs in a private one, and the fuzzer's own paths (corpus, crash
// files, its program for -jobs) stay relative to the directory it started in.
std::string g_start_dir;
std::string g_private_dir;

class InPrivateDir {
 public:
  InPrivateDir() {
    if (chdir(g_private_dir.c_str()) != 0) std::abort();
  }
  ~InPrivateDir() {
    if (chdir(g_start_dir.c_str()) != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_start_dir = std::filesystem::current_path().string();
  g_private_dir = (std::filesystem::temp_directory_path() / "init_setting_fuzz-XXXXXX").string();
  if (mkdtemp(g_private_dir.data()) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_private_dir, ec);
  });
  // A crash is reported while in the private directory: write its input where
  // the fuzzer started, unless a later -artifact_prefix says otherwise.
  static std::string prefix = "-artifact_prefix=" + g_start_dir + "/";
  static std::vector<char*> args;
  args.push_back((*argv)[0]);
  args.push_back(prefix.data());
  for (int i = 1; i < *argc; ++i) args.push_back((*argv)[i]);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  // The device logs every step; the fuzzer reports on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = input.find('\0');
  const std::string json = input.substr(0, split);
  const std::string rule_bytes = split == std::string::npos ? "" : input.substr(split + 1);

  Json::Value settings;
  if (!ParseSettings(json, settings)) return 0;
  InPrivateDir in_private_dir;
  PlaceRuleFile(data[0], rule_bytes);

  vedadud device;
  try {
    device.Init(std::weak_ptr<SMDController>(), kDataId, settings);
  } catch (const YAML::Exception&) {
    return 0;
  } catch (const boost::property_tree::ptree_error&) {
    return 0;
  } catch (const Json::Exception&) {
    return 0;
  }
  device.RoundDone();
  device.RoundDone();  // the threshold rules now start from the first round's states
  return 0;
}
