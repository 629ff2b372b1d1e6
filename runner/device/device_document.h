// A device's data document as the host reaches it: exported as text (801) and
// written out after each completed round, or read in place (803).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/vdevice_interface.h"

namespace vedahost {

class DeviceDocument {
 public:
  DeviceDocument(VDeviceInterface& device, std::ostream& out) : device_(device), out_(out) {}

  // Exports the document as JSON text (command 801) and writes it as it came,
  // one line. The buffer grows to the size the device asks for and keeps it.
  // Returns an empty text, or why nothing was written.
  [[nodiscard]] std::string Print();
  // Writes a document exported before, as Print does.
  void Write(const std::string& text);
  // The document as the device exports it (without the final line end).
  std::string Export(std::string& text);
  // The device's own document object (command 803), brought up to date, for
  // reading a few members without exporting and parsing the whole. It lives
  // as long as the device; the device changes it only during calls made to
  // it, so it may be read only by the thread that makes the device's calls,
  // between them. Null, with `why`, when the device refuses the command.
  const Json::Value* Document(std::string& why);
  // In a site run: each line is {"unit": ID, "document": DOCUMENT}.
  void SetUnit(std::uint32_t unit) { unit_ = unit; }

 private:
  VDeviceInterface& device_;
  std::ostream& out_;
  std::optional<std::uint32_t> unit_;
  std::vector<char> buffer_;  // sized at the first export: most units never export
};

}  // namespace vedahost
