// A driver plug-in loaded into this process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

namespace vedahost {

class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Loads the shared object at `path` and takes its factories from
  // get_providers. Returns an empty text on success, otherwise why not.
  [[nodiscard]] std::string Load(const std::string& path);

  const std::vector<std::shared_ptr<Provider>>& Providers() const { return providers_; }

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

// The directory of the running executable, with a trailing slash.
std::string ExecutableDirectory();

// The plug-in to load: `given`; otherwise vedadud.so beside the executable
// (a build tree), otherwise the installed one, found from the executable's
// directory by the installed layout (../lib/<multiarch>/vedadud/vedadud.so
// from /usr/bin), so that a package unpacked under another root finds its
// own plug-in.
std::string PluginPath(const std::string& given);

}  // namespace vedahost
