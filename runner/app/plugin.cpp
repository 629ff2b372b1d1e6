#include "runner/app/plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace vedahost {

Plugin::~Plugin() {
  // Factories and the devices they made hold code of the plug-in: they must be
  // gone before it is unloaded.
  providers_.clear();
  if (handle_ != nullptr) dlclose(handle_);
}

std::string Plugin::Load(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    return "cannot load plug-in " + path + ": " + (why != nullptr ? why : "unknown error");
  }
  using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
  dlerror();
  void* symbol = dlsym(handle_, "get_providers");
  if (symbol == nullptr) return "plug-in " + path + " has no get_providers entry";
  providers_ = reinterpret_cast<GetProviders>(symbol)();
  if (providers_.empty() || !providers_.front()) {
    return "plug-in " + path + " provides no device factory";
  }
  return {};
}

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string PluginPath(const std::string& given) {
  if (!given.empty()) return given;
  const std::string beside = ExecutableDirectory() + "vedadud.so";
  std::error_code error;
  if (std::filesystem::exists(beside, error)) return beside;
  // VEDAHOST_PLUGIN_FROM_BIN: the installed plug-in relative to the installed
  // executable's directory, set by the build from the install directories.
  const std::filesystem::path installed =
      std::filesystem::path(ExecutableDirectory()) / VEDAHOST_PLUGIN_FROM_BIN;
  return installed.lexically_normal().string();
}

}  // namespace vedahost
