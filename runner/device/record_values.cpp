#include "runner/device/record_values.h"

#include <cstring>
#include <map>
#include <string>

#include "driver/document_renderer.h"
#include "driver/record_source.h"
#include "driver/signal_table.h"
#include "runner/device/signal_catalogue.h"

namespace vedahost::device {

namespace {

namespace sig = vedadud_signals;

// The row whose write the document keeps for each member: the last one in
// the rendering's writing order (system 2's and cabinet 2's, where both
// write a member).
const std::map<std::string, const sig::SignalDef*>& LastWriters() {
  static const std::map<std::string, const sig::SignalDef*> writers = [] {
    std::map<std::string, const sig::SignalDef*> last;
    for (const sig::Pass& pass : sig::kWritingOrder) {
      for (const sig::SignalDef& def : pass) last[def.key] = &def;
    }
    return last;
  }();
  return writers;
}

}  // namespace

std::optional<double> StoredNumber(const std::vector<unsigned char>& record, const SignalRow& row) {
  if (record.size() != kRecordSize || !row.numeric) return std::nullopt;
  const auto found = LastWriters().find(row.key);
  if (found == LastWriters().end()) return std::nullopt;
  const sig::SignalDef& def = *found->second;
  vedadud_Data_t data;
  std::memcpy(&data, record.data(), sizeof data);
  const std::uint16_t raw = vedadud_record::ReadRegister(data, def.offset);
  switch (def.conversion) {
    case sig::Conversion::kTenths:
      return ShownNumber(row, vedadud_document::TenthsValue(raw));
    case sig::Conversion::kWhole:
      return ShownNumber(row, static_cast<double>(raw));
    case sig::Conversion::kStateText:
    case sig::Conversion::kFlagBit:
      break;
  }
  return std::nullopt;
}

}  // namespace vedahost::device
