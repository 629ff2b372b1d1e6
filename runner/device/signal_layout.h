// The unit page's layout: every signal of the data document in the section of
// the unit it belongs to, with the unit of measure its name implies. Built
// from the driver's signal table, the one list of the document's members.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vedahost {

struct SignalRow {
  std::string key;       // the document member, byte for byte
  bool numeric = false;  // a real (tenths or whole value); otherwise a text
  int decimals = 0;      // shown: 1 for a tenths value, 0 otherwise
  bool alarm = false;    // one of the unit's 147 alarms: active unless "正常"
  std::string unit;      // "°C", "%RH", ...; empty when the name implies none
};

struct SignalSection {
  std::string id;     // "indoor", "system1", ..., for page anchors
  std::string title;  // as shown
  std::string note;   // shown under the title; may be empty
  std::vector<SignalRow> rows;
};

// The sections in the order of the unit: indoor unit, compressor systems 1
// and 2, pump cabinets 1 and 2. Every document member appears exactly once.
// The members that both systems (or both cabinets) write carry the second
// one's value, so they are listed under system 2 and cabinet 2.
const std::vector<SignalSection>& SignalLayout();

// The unit of measure a numeric signal's name implies; empty when none.
std::string UnitOfMeasure(const std::string& key);

// Whether an alarm member's value means the alarm is active: the document
// shows "正常" for an inactive alarm and "故障", "告警" or "无效值" otherwise.
bool AlarmActive(const std::string& text);

// The numeric signals, in layout order.
std::vector<const SignalRow*> NumericSignals();

// The row of the document member `key`, or null.
const SignalRow* FindSignalRow(const std::string& key);

// A value a person reads: `number` at the precision of the signal `key`
// ("24.1" for a tenths value given as 24.1000004), or `text` as it is when
// `key` is no numeric signal or `text` no plain number.
std::string ShownValue(const std::string& key, const std::string& text);

// `value` of the numeric signal `row` at its precision: 24.1 (the double
// nearest to it) for a tenths value read as 24.1000004.
double ShownNumber(const SignalRow& row, double value);

// Makes `document` (the data document as the device exported it, parsed) the
// one a person reads: every real member of a numeric signal at its precision
// (ShownNumber); every other member as it is. The page, the API's documents,
// the live view and MQTT's payloads all show this one.
void RoundToShownPrecision(Json::Value& document);

}  // namespace vedahost
