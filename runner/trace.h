// The call trace: one JSON object per line for every framework operation a
// device calls, {"call": NAME, "args": [...]}, in call order.
#pragma once

#include <ostream>
#include <string>

#include <json/value.h>

class Trace {
 public:
  explicit Trace(std::ostream& out) : out_(out) {}

  void Write(const std::string& call, const Json::Value& args);

  // A record as a string of lowercase hex digits, two per byte.
  static std::string Hex(const unsigned char* data, unsigned long length);

 private:
  std::ostream& out_;
};

// One JSON value as compact text with UTF-8 bytes as they are.
std::string CompactJson(const Json::Value& value);
