// The call trace: one JSON object per line for every framework operation a
// device calls, {"call": NAME, "args": [...]}, and for every diagnostic line
// the driver writes, {"log": LINE}, in call order. In a site run each line
// also carries "unit", the device's data id.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace vedahost {

class Trace {
 public:
  Trace(std::ostream& out, bool with_unit) : out_(out), with_unit_(with_unit) {}

  void Write(const std::string& call, const Json::Value& args, std::uint32_t unit);
  // One of the driver's own lines, without its line end.
  void Log(const std::string& line, std::uint32_t unit);

  // A record as a string of lowercase hex digits, two per byte.
  static std::string Hex(const unsigned char* data, unsigned long length);

 private:
  std::ostream& out_;
  bool with_unit_;
};

// One JSON value as compact text with UTF-8 bytes as they are.
std::string CompactJson(const Json::Value& value);

}  // namespace vedahost
