#include "runner/device/report_settings.h"

namespace vedahost {

namespace {

using Setting = SMDVDevice::BAOSetting;

// Reads one field into `setting`; false when the value has the wrong type.
using FieldReader = bool (*)(const Json::Value& value, Setting& setting);

// The member pointer is a template argument, so each field gets its own plain function that fits
// FieldReader.
template <bool Setting::*Field>
bool ReadFlag(const Json::Value& value, Setting& setting) {
  if (!value.isBool()) return false;
  setting.*Field = value.asBool();
  return true;
}

template <float Setting::*Field>
bool ReadNumber(const Json::Value& value, Setting& setting) {
  if (!value.isNumeric()) return false;
  setting.*Field = value.asFloat();
  return true;
}

bool ReadTime(const Json::Value& value, Setting& setting) {
  // Negative numbers and 4294967296 are refused, as neither fits in 32 unsigned bits.
  if (!value.isUInt()) return false;  // calendar seconds, 32 bits unsigned
  setting.lastReportTime = value.asUInt();
  return true;
}

struct Field {
  const char* name;
  const char* type;
  FieldReader read;
};

// A field is accepted only if it has a row here; the type text completes the message "... must be
// ...".
const Field kFields[] = {
    {"absEnabled", "true or false", &ReadFlag<&Setting::absEnabled>},
    {"absDelta", "a number", &ReadNumber<&Setting::absDelta>},
    {"pctEnabled", "true or false", &ReadFlag<&Setting::pctEnabled>},
    {"pctDelta", "a number", &ReadNumber<&Setting::pctDelta>},
    {"periodEnabled", "true or false", &ReadFlag<&Setting::periodEnabled>},
    {"periodMinutes", "a number", &ReadNumber<&Setting::periodMinutes>},
    {"lastReportTime", "an unsigned 32-bit number of seconds", &ReadTime},
    {"lastReportValue", "a number", &ReadNumber<&Setting::lastReportValue>},
};

const Field* FindField(const std::string& name) {
  for (const Field& field : kFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

}  // namespace

bool LoadReportSettings(const Json::Value& settings, std::map<std::string, Setting>& table,
                        std::string& why) {
  // A missing object is tested first, because the member lookup below needs an object.
  if (!settings.isObject() || !settings.isMember("reportSetting")) return true;
  const Json::Value& members = settings["reportSetting"];
  if (members.isNull()) return true;
  if (!members.isObject()) {
    why = "settings: \"reportSetting\" must be an object of signal ids";
    return false;
  }
  std::map<std::string, Setting> loaded;
  for (const std::string& id : members.getMemberNames()) {
    const Json::Value& member = members[id];
    const std::string where = "settings: \"reportSetting\" / \"" + id + "\"";
    if (!member.isObject()) {
      why = where + " must be an object of report setting fields";
      return false;
    }
    // Starts afresh for each id, so no field carries over from the previous signal.
    Setting setting;
    for (const std::string& name : member.getMemberNames()) {
      const Field* field = FindField(name);
      if (field == nullptr) {
        why = where + " has an unknown field \"" + name + "\"";
        return false;
      }
      if (!field->read(member[name], setting)) {
        why = where + " / \"" + name + "\" must be " + field->type;
        return false;
      }
    }
    loaded[id] = setting;
  }
  // Replaces whole entries and merges nothing: if an id already has absDelta 0.5 and the new
  // object names only periodEnabled, absDelta goes back to its default.
  for (const auto& entry : loaded) table[entry.first] = entry.second;
  return true;
}

}  // namespace vedahost
