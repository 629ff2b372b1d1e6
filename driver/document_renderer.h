// Renders a data record into the data document, member by member, as the
// signal table lists them.
//
// The document is an object that is never emptied: a rendering assigns every
// key it writes, whatever the key held before, and leaves other members as
// they are. Rendering reads nothing but the record it is given.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <vector>

#include "driver/vedadud_data.h"

namespace vedadud_document {

// Writes the 238 signal members, "AlertArray" and "更新时间" of `record` into
// `doc`: the document the signal table's writing order gives, where a key
// written twice keeps its later write. A null `doc` becomes an object; any
// other non-object is refused (Json::LogicError). Rendering into the same
// document round after round is cheap: each member is found by one walk over
// the object's keys, and a text member that already holds its text keeps it.
// Keys and the signal table's texts go in as jsoncpp static strings, pointing
// into this library's tables rather than copied: the document, and any copy
// of it, is valid only while the plug-in stays loaded.
void Render(const vedadud_Data_t& record, Json::Value& doc);

// What one rendering leaves for the next into the same document: where each
// member it wrote is, and the record it wrote them from. With it a rendering
// writes only the members whose registers or bits differ from that record's
// (and the update time), without walking the document: most of a unit's 277
// members hold from round to round. A memo belongs to one document; while it
// is kept, nothing but Render with this memo may add, remove or change that
// document's members, or Forget() must be called after. Not thread-safe: use
// it under the lock that guards its document.
class RenderMemo {
 public:
  // The next rendering writes every member again and starts a new memo.
  void Forget() { doc_ = nullptr; }

 private:
  friend void Render(const vedadud_Data_t& record, Json::Value& doc, RenderMemo& memo);

  const Json::Value* doc_ = nullptr;  // the document described; null: none
  Json::Value* alerts_ = nullptr;     // its "AlertArray" and "更新时间"
  Json::Value* update_time_ = nullptr;
  Json::ArrayIndex doc_size_ = 0;  // its members and its flags then
  Json::ArrayIndex flags_size_ = 0;
  std::vector<Json::Value*> members_;  // the member of each write
  std::vector<Json::Value*> flags_;
  vedadud_Data_t record_{};
};

// The same document Render(record, doc) gives, written through `memo`.
void Render(const vedadud_Data_t& record, Json::Value& doc, RenderMemo& memo);

// A register in tenths: divided by ten in single precision, then widened, so
// 231 gives 23.100000381469727. Inline: a host reads stored records with it.
inline double TenthsValue(std::uint16_t raw) {
  const float tenths = static_cast<float>(raw) / 10.0f;
  return static_cast<double>(tenths);
}

}  // namespace vedadud_document
