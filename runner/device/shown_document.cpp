#include "runner/device/shown_document.h"

#include <json/writer.h>

#include <cmath>
#include <cstdint>

#include "driver/document_renderer.h"
#include "runner/device/signal_layout.h"

namespace vedahost::device {

std::shared_ptr<const Json::Value> ShownDocument(const Json::Value& document) {
  auto shown = std::make_shared<Json::Value>(document);
  RoundToShownPrecision(*shown);
  return shown;
}

std::string ExportedText(const Json::Value& shown) {
  Json::Value exported = shown;
  if (exported.isObject()) {
    for (auto it = exported.begin(); it != exported.end(); ++it) {
      if (it->type() != Json::realValue) continue;
      const SignalRow* row = FindSignalRow(it.name());
      if (row == nullptr || !row->numeric || row->decimals != 1) continue;
      // A shown tenths value is its register over ten, correctly rounded:
      // ten times it rounds back to the register.
      const double tenths = std::round(it->asDouble() * 10);
      if (tenths >= 0 && tenths <= 0xFFFF) {
        *it = vedadud_document::TenthsValue(static_cast<std::uint16_t>(tenths));
      }
    }
  }
  // The device's own writer: the same text for the same value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  std::string text = writer.write(exported);
#pragma GCC diagnostic pop
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace vedahost::device
