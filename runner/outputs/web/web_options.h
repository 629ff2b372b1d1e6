// vedahost's --web flags.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vedahost {

class WebFlags {
 public:
  static constexpr const char* kDefaultAddress = "127.0.0.1:8080";

  // Adds --web [ADDRESS:PORT] and --web-token FILE to `app`.
  void Add(CLI::App& app);
  // After parsing: the address to serve at, or nullopt when --web was not given.
  std::optional<std::string> Address() const;
  const std::string& TokenFile() const { return token_file_; }

 private:
  std::string address_;
  std::string token_file_;
  CLI::Option* web_option_ = nullptr;
};

}  // namespace vedahost
