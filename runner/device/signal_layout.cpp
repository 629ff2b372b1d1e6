/*
 * Sorts the driver's signal definitions into page sections and uses the resulting rows to bring
 * values to the precision a person reads. Build runs once, on the first call of SignalLayout, and
 * its result lives in a static. FindSignalRow's index and NumericSignals hand out pointers into
 * that static, so the sections must not change once built. ShownValue and RoundToShownPrecision
 * look a row up by key and take the number of decimals from it.
 */
#include "runner/device/signal_layout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "driver/signal_table.h"

namespace vedahost {

namespace {

namespace sig = vedadud_signals;

// Name parts and the unit each implies, the more specific first ("露点"
// before "温度", "压差" before "压力"). Only numeric members get a unit.
struct UnitRule {
  const char* part;
  const char* unit;
};
constexpr UnitRule kUnitRules[] = {
    {"湿度", "%RH"}, {"高湿", "%RH"}, {"低湿", "%RH"}, {"露点", "°C"}, {"过热度", "K"},
    {"温度", "°C"},  {"高温", "°C"},  {"低温", "°C"},  {"压差", "Pa"}, {"压力", "bar"},
    {"扬程", "bar"}, {"电流", "A"},   {"电压", "V"},   {"频率", "Hz"}, {"功率", "kW"},
    {"时间", "h"},   {"延时", "s"},   {"转速", "rpm"}, {"需求", "%"},
};

bool Numeric(const sig::SignalDef& row) {
  return row.conversion == sig::Conversion::kTenths || row.conversion == sig::Conversion::kWhole;
}

// The unit is looked up only after `numeric` is set: a text member may have "高温" in its name and
// must still carry no unit.
SignalRow RowOf(const sig::SignalDef& def) {
  SignalRow row;
  row.key = def.key;
  row.numeric = Numeric(def);
  row.alarm = def.alarm_position != 0;
  row.decimals = def.conversion == sig::Conversion::kTenths ? 1 : 0;
  if (row.numeric) row.unit = UnitOfMeasure(row.key);
  return row;
}

// The order of the plans is more than display order: Build gives a key that several plans write to
// the last of them.
struct SectionPlan {
  const char* id;
  const char* title;
  const char* note;
  std::vector<sig::Pass> passes;
};

std::vector<SignalSection> Build() {
  const std::vector<SectionPlan> plans = {
      {"indoor",
       "Indoor unit",
       "",
       {sig::PassOver(sig::kSetpointRegisters), sig::PassOver(sig::kIndoorBits),
        sig::PassOver(sig::kIndoorRegisters)}},
      {"system1",
       "Compressor system 1 (系统1)",
       "The unit reports system 1's alarms only: its measurements and component states "
       "share their names with system 2's, and the document carries system 2's values.",
       {sig::PassOver(sig::kSystemBits1), sig::PassOver(sig::kSystemRegisters1)}},
      {"system2",
       "Compressor system 2 (系统2)",
       "",
       {sig::PassOver(sig::kSystemBits2), sig::PassOver(sig::kSystemRegisters2)}},
      {"cabinet1",
       "Pump cabinet 1 (泵柜1)",
       "The unit reports cabinet 1's alarms only: its measurements share their names with "
       "cabinet 2's, and the document carries cabinet 2's values.",
       {sig::PassOver(sig::kCabinetBits1), sig::PassOver(sig::kCabinetRegisters1)}},
      {"cabinet2",
       "Pump cabinet 2 (泵柜2)",
       "",
       {sig::PassOver(sig::kCabinetBits2), sig::PassOver(sig::kCabinetRegisters2)}},
  };
  // A key written by a later pass (system 2, cabinet 2) is the value the
  // document keeps, so each key goes to the last section that writes it.
  std::vector<std::set<std::string>> keys(plans.size());
  // All key sets are filled before any section is built, because the loop below looks ahead into
  // the plans that follow.
  for (std::size_t i = 0; i < plans.size(); ++i) {
    for (const sig::Pass& pass : plans[i].passes) {
      for (const sig::SignalDef& def : pass) keys[i].insert(def.key);
    }
  }
  std::vector<SignalSection> sections;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    SignalSection section{plans[i].id, plans[i].title, plans[i].note, {}};
    std::set<std::string> listed;
    for (const sig::Pass& pass : plans[i].passes) {
      for (const sig::SignalDef& def : pass) {
        bool later = false;
        for (std::size_t j = i + 1; j < plans.size(); ++j) later = later || keys[j].count(def.key);
        // A key written by both system 1 and system 2 is skipped at i = 1, since keys[2] holds it,
        // and listed at i = 2. Within one section, insert() reports a repeated key, so only its
        // first definition makes a row.
        if (later || !listed.insert(def.key).second) continue;
        section.rows.push_back(RowOf(def));
      }
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace

// The first rule that matches wins: "过滤网压差值" reaches "压差" and gives "Pa". The search compares
// bytes, which works because a UTF-8 character never matches from the middle of another.
std::string UnitOfMeasure(const std::string& key) {
  for (const UnitRule& rule : kUnitRules) {
    if (key.find(rule.part) != std::string::npos) return rule.unit;
  }
  return {};
}

// Anything but the exact clear text counts as active, an empty or unknown text too.
bool AlarmActive(const std::string& text) { return text != sig::kFlagClearText; }

const std::vector<SignalSection>& SignalLayout() {
  static const std::vector<SignalSection> sections = Build();
  return sections;
}

std::vector<const SignalRow*> NumericSignals() {
  std::vector<const SignalRow*> rows;
  for (const SignalSection& section : SignalLayout()) {
    for (const SignalRow& row : section.rows) {
      if (row.numeric) rows.push_back(&row);
    }
  }
  return rows;
}

const SignalRow* FindSignalRow(const std::string& key) {
  static const std::map<std::string, const SignalRow*> rows = [] {
    std::map<std::string, const SignalRow*> m;
    for (const SignalSection& section : SignalLayout()) {
      for (const SignalRow& row : section.rows) m[row.key] = &row;
    }
    return m;
  }();
  const auto found = rows.find(key);
  return found == rows.end() ? nullptr : found->second;
}

// Empty text is returned early because strtod would read it as 0 with `end` at the terminator, and
// it would be shown as a number. The isfinite test turns away "inf" and "nan", which strtod
// accepts.
std::string ShownValue(const std::string& key, const std::string& text) {
  const SignalRow* row = FindSignalRow(key);
  if (row == nullptr || !row->numeric || text.empty()) return text;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return text;
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.*f", row->decimals, value);
  return shown;
}

// With one decimal the scale is 10: 24.1000004 becomes 241.000004, then 241, then 24.1. Halves
// round away from zero, so 24.25 gives 24.3.
double ShownNumber(const SignalRow& row, double value) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, row.decimals);
  // Correctly rounded division: 241 / 10 is the double nearest to 24.1.
  return std::round(value * scale) / scale;
}

// Only top-level members are visited. Assigning through the iterator replaces a value in place and
// adds no member, so the loop stays valid.
void RoundToShownPrecision(Json::Value& document) {
  if (!document.isObject()) return;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it->type() != Json::realValue) continue;  // whole numbers stay as written
    const SignalRow* row = FindSignalRow(it.name());
    if (row != nullptr && row->numeric) *it = ShownNumber(*row, it->asDouble());
  }
}

}  // namespace vedahost
