#include "runner/base/trace.h"

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace vedahost {

std::string CompactJson(const Json::Value& value) {
  // Making a writer reads the builder's settings back from a Json::Value:
  // that cost more than writing a short trace line, so each thread keeps one
  // writer and one stream (a writer is not for two threads at once).
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
  }();
  thread_local std::ostringstream text;
  text.str(std::string());
  text.clear();
  writer->write(value, &text);
  return text.str();
}

void Trace::Write(const std::string& call, const Json::Value& args, std::uint32_t unit) {
  // Written by hand so that "call" comes first, as readers see it; one piece
  // per line, so that lines of several units never mix.
  std::string line =
      "{\"call\":" + CompactJson(Json::Value(call)) + ",\"args\":" + CompactJson(args);
  if (with_unit_) line += ",\"unit\":" + std::to_string(unit);
  line += "}\n";
  out_ << line << std::flush;
}

void Trace::Log(const std::string& line, std::uint32_t unit) {
  std::string text = "{\"log\":" + CompactJson(Json::Value(line));
  if (with_unit_) text += ",\"unit\":" + std::to_string(unit);
  text += "}\n";
  out_ << text << std::flush;
}

std::string Trace::Hex(const unsigned char* data, unsigned long length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned long i = 0; i < length; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

}  // namespace vedahost
