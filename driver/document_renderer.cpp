#include "driver/document_renderer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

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

bool FlagSet(const SignalDef& row, const vedadud_Data_t& record) {
  return ((vedadud_record::ReadRegister(record, row.offset) >> row.bit) & 1u) != 0;
}

// A text from the signal table goes in as jsoncpp's static string: the
// member points at the table's text instead of holding a copy, so most
// rounds assign nothing (the member already points at it) and a document
// keeps no copies of its texts. The result is the same value either way.
void AssignTableText(Json::Value& member, const char* text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member.type() == Json::stringValue && member.getString(&begin, &end) && begin == text) {
    return;
  }
  member = Json::StaticString(text);
}

// A text made for this rendering keeps its copy when it already holds this
// text: an assignment would copy the text and free the old copy.
void AssignText(Json::Value& member, const char* text) {
  if (member.type() == Json::stringValue) {
    const char* begin = nullptr;
    const char* end = nullptr;
    const std::size_t length = std::strlen(text);
    if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length &&
        std::memcmp(begin, text, length) == 0) {
      return;
    }
  }
  member = text;
}

// Most registers hold from round to round: a member that already holds the
// value is left alone rather than given a new value and its old one freed.
// (The values come from 16-bit registers: never negative zero, never NaN,
// so equal compares as identical.)
void AssignReal(Json::Value& member, double value) {
  if (member.type() == Json::realValue && member.asDouble() == value) return;
  member = value;
}

// What a row writes at the top level.
void WriteMember(const SignalDef& row, const vedadud_Data_t& record, Json::Value& member) {
  switch (row.conversion) {
    case Conversion::kTenths:
      AssignReal(member, TenthsValue(vedadud_record::ReadRegister(record, row.offset)));
      break;
    case Conversion::kWhole:
      AssignReal(member, static_cast<double>(vedadud_record::ReadRegister(record, row.offset)));
      break;
    case Conversion::kStateText:
      AssignTableText(member,
                      StateText(vedadud_signals::FamilyOf(row.texts), StateSource(row, record)));
      break;
    case Conversion::kFlagBit:
      AssignTableText(member, FlagSet(row, record) ? vedadud_signals::kFlagSetText
                                                   : vedadud_signals::kFlagClearText);
      break;
  }
}

// The update time's text, "year-month-day hour:minute:second" without
// padding, written into `out` without a heap string a part: the rendering
// writes it every round. Returns its length.
using UpdateTimeBuffer = std::array<char, 32>;  // "65535-255-255 255:255:255" fits
std::size_t FormatUpdateTime(const vedadud_Data_t& record, UpdateTimeBuffer& out) {
  const unsigned char* t = record.update_time;
  std::uint16_t year;
  std::memcpy(&year, t, sizeof year);
  const int length =
      std::snprintf(out.data(), out.size(), "%u-%u-%u %u:%u:%u", unsigned{year}, unsigned{t[2]},
                    unsigned{t[3]}, unsigned{t[4]}, unsigned{t[5]}, unsigned{t[6]});
  return static_cast<std::size_t>(length);
}

// jsoncpp's order of object keys: bytes compared over the shorter length,
// then the shorter key first.
bool KeyBefore(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  const int c = std::memcmp(a, b, std::min(a_length, b_length));
  return c != 0 ? c < 0 : a_length < b_length;
}

// One member a rendering writes: its row, and its key's length.
struct Write {
  const SignalDef* row;
  std::size_t length;
};

// The writes in the order of the object's keys, a key written twice in its
// writing order (the later write is the one that stays): `flags` the
// "AlertArray" members, else the top-level members.
std::vector<Write> WritesInKeyOrder(bool flags) {
  std::vector<Write> writes;
  for (const vedadud_signals::Pass& pass : vedadud_signals::kWritingOrder) {
    for (const SignalDef& row : pass) {
      if (!flags || row.conversion == Conversion::kFlagBit) {
        writes.push_back({&row, std::strlen(row.key)});
      }
    }
  }
  std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
    return KeyBefore(a.row->key, a.length, b.row->key, b.length);
  });
  return writes;
}

// Walks `object`'s members in key order beside `writes` (in the same order)
// and hands each write its member: one key comparison a member rather than a
// search of the object per write. A member the object lacks is added under
// the table's own key (jsoncpp's static string: no copy of the key), and the
// walk's place stays valid: a map's iterators survive an insertion. A member
// added so is known again by its key's address, without reading the key.
// `found`, when given, gets each write's member, in the writes' order.
template <typename Assign>
void WalkWrites(Json::Value& object, const std::vector<Write>& writes, Assign assign,
                std::vector<Json::Value*>* found_members) {
  if (found_members != nullptr) {
    found_members->clear();
    found_members->reserve(writes.size());  // kept a document's life: no slack
  }
  Json::Value::iterator member = object.begin();
  const Json::Value::iterator end = object.end();
  for (const Write& write : writes) {
    const char* key_end = nullptr;
    const char* key = nullptr;
    bool found = false;
    for (; member != end; ++member) {
      key = member.memberName(&key_end);
      const std::size_t length = static_cast<std::size_t>(key_end - key);
      if (key == write.row->key) {  // added by a rendering, under this very key
        found = true;
        break;
      }
      if (!KeyBefore(key, length, write.row->key, write.length)) {
        found = length == write.length && std::memcmp(key, write.row->key, write.length) == 0;
        break;
      }
    }
    Json::Value& target = found ? *member : object[Json::StaticString(write.row->key)];
    assign(*write.row, target);
    if (found_members != nullptr) found_members->push_back(&target);
  }
}

// Whether a write's source, its register or its bit's byte, differs between
// two records.
bool SourceChanged(const SignalDef& row, const vedadud_Data_t& record,
                   const vedadud_Data_t& before) {
  if (row.table == vedadud_poll::Table::kRegisters) {
    return vedadud_record::ReadRegister(record, row.offset) !=
           vedadud_record::ReadRegister(before, row.offset);
  }
  return vedadud_record::ReadBit(record, row.offset) != vedadud_record::ReadBit(before, row.offset);
}

// Writes again the members of `writes` whose sources changed from `before`.
// A key written twice has adjacent writes sharing one member: when any of
// their sources changed they all go again, in writing order, so the later
// write stays as a fresh rendering leaves it.
template <typename Assign>
void WriteChanged(const std::vector<Write>& writes, const std::vector<Json::Value*>& members,
                  const vedadud_Data_t& record, const vedadud_Data_t& before, Assign assign) {
  std::size_t first = 0;
  while (first < writes.size()) {
    std::size_t end = first + 1;
    bool changed = SourceChanged(*writes[first].row, record, before);
    for (; end < writes.size() && members[end] == members[first]; ++end) {
      changed = changed || SourceChanged(*writes[end].row, record, before);
    }
    if (changed) {
      for (std::size_t k = first; k < end; ++k) assign(*writes[k].row, *members[k]);
    }
    first = end;
  }
}

// The writes of the top-level members and of the "AlertArray" flags, each in
// key order.
const std::vector<Write>& MemberWrites() {
  static const std::vector<Write> writes = WritesInKeyOrder(false);
  return writes;
}
const std::vector<Write>& FlagWrites() {
  static const std::vector<Write> writes = WritesInKeyOrder(true);
  return writes;
}

void WriteFlag(const vedadud_Data_t& record, const SignalDef& row, Json::Value& member) {
  member = FlagSet(row, record);
}

// A rendering that finds every member by walks over the document; the
// members it wrote go into `members`, `flags` and the two last, when given.
void RenderByWalks(const vedadud_Data_t& record, Json::Value& doc,
                   std::vector<Json::Value*>* members, std::vector<Json::Value*>* flags,
                   Json::Value** alerts_out, Json::Value** update_time_out) {
  if (doc.isNull()) doc = Json::Value(Json::objectValue);
  // As a member look-up would refuse it: the document is an object.
  if (!doc.isObject()) throw Json::LogicError("the data document is not an object");
  WalkWrites(
      doc, MemberWrites(),
      [&record](const SignalDef& row, Json::Value& member) { WriteMember(row, record, member); },
      members);
  Json::Value& alerts = doc[Json::StaticString(vedadud_signals::kAlertArrayKey)];
  // The flags' home is an object, whatever the key held before.
  if (!alerts.isObject()) alerts = Json::Value(Json::objectValue);
  WalkWrites(
      alerts, FlagWrites(),
      [&record](const SignalDef& row, Json::Value& member) { WriteFlag(record, row, member); },
      flags);
  UpdateTimeBuffer time;
  FormatUpdateTime(record, time);
  Json::Value& update_time = doc[Json::StaticString(vedadud_signals::kUpdateTimeKey)];
  AssignText(update_time, time.data());
  if (alerts_out != nullptr) *alerts_out = &alerts;
  if (update_time_out != nullptr) *update_time_out = &update_time;
}

}  // namespace

void Render(const vedadud_Data_t& record, Json::Value& doc) {
  // Every write assigns its member whatever it held, so the order of the
  // writes to distinct keys makes no difference to the document: they go in
  // key order, each key's writes in writing order.
  RenderByWalks(record, doc, nullptr, nullptr, nullptr, nullptr);
}

void Render(const vedadud_Data_t& record, Json::Value& doc, RenderMemo& memo) {
  // The memo holds while its document has the members the memo's rendering
  // left (members are never removed but by others, who must forget it).
  const bool held = memo.doc_ == &doc && doc.isObject() && doc.size() == memo.doc_size_ &&
                    memo.alerts_->isObject() && memo.alerts_->size() == memo.flags_size_;
  if (held) {
    WriteChanged(
        MemberWrites(), memo.members_, record, memo.record_,
        [&record](const SignalDef& row, Json::Value& member) { WriteMember(row, record, member); });
    WriteChanged(
        FlagWrites(), memo.flags_, record, memo.record_,
        [&record](const SignalDef& row, Json::Value& member) { WriteFlag(record, row, member); });
    UpdateTimeBuffer time;
    FormatUpdateTime(record, time);
    AssignText(*memo.update_time_, time.data());
  } else {
    memo.doc_ = nullptr;
    RenderByWalks(record, doc, &memo.members_, &memo.flags_, &memo.alerts_, &memo.update_time_);
    memo.doc_ = &doc;
    memo.doc_size_ = doc.size();
    memo.flags_size_ = memo.alerts_->size();
  }
  memo.record_ = record;
}

}  // namespace vedadud_document
