#include "driver/document_renderer.h"

#include <cstring>

#include "driver/record_source.h"
#include "driver/signal_table.h"

namespace vedadud_document {

namespace {

using vedadud_signals::Conversion;
using vedadud_signals::SignalDef;

// A state source: a register compared as 16 bits, a bit as its byte.
unsigned StateSource(const SignalDef& row, const vedadud_Data_t& record) {
  if (row.table == vedadud_poll::Table::kRegisters) {
    return vedadud_record::ReadRegister(record, row.offset);
  }
  return vedadud_record::ReadBit(record, row.offset);
}

const char* StateText(const vedadud_signals::TextFamily& texts, unsigned value) {
  if (value == 0) return texts.zero;
  if (value == 1) return texts.one;
  return vedadud_signals::kInvalidText;
}

void WriteMember(const SignalDef& row, const vedadud_Data_t& record, Json::Value& doc) {
  switch (row.conversion) {
    case Conversion::kTenths:
      doc[row.key] = TenthsValue(vedadud_record::ReadRegister(record, row.offset));
      break;
    case Conversion::kWhole:
      doc[row.key] = static_cast<double>(vedadud_record::ReadRegister(record, row.offset));
      break;
    case Conversion::kStateText:
      doc[row.key] = StateText(vedadud_signals::FamilyOf(row.texts), StateSource(row, record));
      break;
    case Conversion::kFlagBit: {
      const bool set = ((vedadud_record::ReadRegister(record, row.offset) >> row.bit) & 1u) != 0;
      doc[row.key] = set ? vedadud_signals::kFlagSetText : vedadud_signals::kFlagClearText;
      Json::Value& alerts = doc[vedadud_signals::kAlertArrayKey];
      // The first flag of a rendering makes sure its home is an object.
      if (!alerts.isObject()) alerts = Json::Value(Json::objectValue);
      alerts[row.key] = set;
      break;
    }
  }
}

}  // namespace

double TenthsValue(std::uint16_t raw) {
  const float tenths = static_cast<float>(raw) / 10.0f;
  return static_cast<double>(tenths);
}

std::string UpdateTimeText(const vedadud_Data_t& record) {
  const unsigned char* t = record.update_time;
  std::uint16_t year;
  std::memcpy(&year, t, sizeof year);
  return std::to_string(year) + "-" + std::to_string(t[2]) + "-" + std::to_string(t[3]) + " " +
         std::to_string(t[4]) + ":" + std::to_string(t[5]) + ":" + std::to_string(t[6]);
}

void Render(const vedadud_Data_t& record, Json::Value& doc) {
  for (const vedadud_signals::Pass& pass : vedadud_signals::kWritingOrder) {
    for (const SignalDef& row : pass) WriteMember(row, record, doc);
  }
  doc[vedadud_signals::kUpdateTimeKey] = UpdateTimeText(record);
}

}  // namespace vedadud_document
