// Renders a data record into the data document, member by member, as the
// signal table lists them.
//
// The document is an object that is never emptied: a rendering assigns every
// key it writes, whatever the key held before, and leaves other members as
// they are. Rendering reads nothing but the record it is given.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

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

// A register in tenths: divided by ten in single precision, then widened, so
// 231 gives 23.100000381469727.
double TenthsValue(std::uint16_t raw);

// The record's update_time as "year-month-day hour:minute:second", each number
// in decimal without padding: "2024-3-5 8:7:9".
std::string UpdateTimeText(const vedadud_Data_t& record);

}  // namespace vedadud_document
