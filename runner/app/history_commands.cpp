/*
 * Prints stored records as JSON lines or CSV, and alarms as plain text, from a history file.
 * PrintHistory settles option errors first, then opens the file, loads the plug-in and fetches the
 * records; each record is loaded into a fresh device, whose exported document is parsed and
 * written out. While the devices run, std::cout is held in a failed state, so what they stream to
 * it is dropped. A record that cannot be shown is named on standard error and skipped, without
 * changing the exit status.
 */
#include "runner/app/history_commands.h"

#include <json/value.h>
#include <sys/stat.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/app/plugin.h"
#include "runner/base/json_text.h"
#include "runner/base/local_time.h"
#include "runner/base/trace.h"
#include "runner/config/input_file.h"
#include "runner/device/device_document.h"
#include "runner/device/scratch_settings.h"
#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/store/history_store.h"
#include "runner/store/sqlite_record_history.h"
#include "runner/units/unit_host.h"

namespace vedahost {

namespace {

// A look back never creates a file: one that is not there is said plainly.
std::string OpenToLookBack(HistoryStore& store, const std::string& path) {
  struct stat status {};
  // Only a missing file is answered here; another stat failure, such as a directory that may not
  // be searched, is left for Open to meet.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    return "history file " + path + " does not exist (give the run's --history FILE)";
  }
  return store.Open(path, true);
}

// The completion time a record carries: year-month-day hour:minute:second.
std::string RecordTime(const std::vector<unsigned char>& record) {
  // Reads bytes 693 to 699, so the record must hold at least 700; PrintHistory gets here only with
  // a record the device took over. The year is little-endian and nothing is zero-padded: the bytes
  // 232, 7, 3, 9, 8, 5, 0 give 232 + 7 * 256 = 2024 and the text "2024-3-9 8:5:0".
  const unsigned char* t = record.data() + 693;
  return std::to_string(t[0] | (t[1] << 8)) + "-" + std::to_string(t[2]) + "-" +
         std::to_string(t[3]) + " " + std::to_string(t[4]) + ":" + std::to_string(t[5]) + ":" +
         std::to_string(t[6]);
}

// The alarm's name and id; the runner's own alarms say so.
std::string AlarmText(const HistoryStore::AlarmEvent& e) {
  return e.name + " (" + e.alarm_id + (e.runner ? ", vedahost's own" : "") + ")";
}

// A threshold alarm's value text and message, a runner alarm's detail.
std::string Details(const HistoryStore::AlarmEvent& e) {
  std::string text;
  if (!e.value.empty()) text += "  value " + ShownValue(e.name, e.value);
  if (!e.message.empty()) text += "  " + e.message;
  return text;
}

int Fail(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 1;
}

}  // namespace

namespace {

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  // A quote inside the field is doubled, so a"b becomes "a""b".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// A document member as a person reads it: a number at its signal's precision.
std::string CsvValue(const Json::Value& value, const SignalRow* row) {
  // Null stands for a member the document lacks as well, and gives an empty field.
  if (value.isNull()) return {};
  if (value.isNumeric() && row != nullptr && row->numeric) {
    char text[64];
    // With one decimal, 23.46 is written as 23.5.
    std::snprintf(text, sizeof text, "%.*f", row->decimals, value.asDouble());
    return text;
  }
  // Strings are taken before the JSON fallback, which would put quotes around them. What reaches
  // the fallback is booleans, arrays, objects and numbers whose row is not numeric.
  if (value.isString()) return value.asString();
  return CompactJson(value);
}

// The CSV's columns: the chosen signals, or every member in document order.
std::string CsvColumns(const std::vector<std::string>& chosen,
                       std::vector<std::pair<std::string, const SignalRow*>>& columns) {
  std::vector<std::string> all;
  std::map<std::string, const SignalRow*> rows;
  for (const SignalSection& section : SignalLayout()) {
    for (const SignalRow& row : section.rows) {
      all.push_back(row.key);
      // Points into the result of SignalLayout(), so it is valid only as long as that result
      // lives.
      rows[row.key] = &row;
    }
  }
  // The order of the chosen names is the order of the columns, and a name given twice gives two
  // columns. The first unknown name ends the search with an error.
  for (const std::string& name : chosen.empty() ? all : chosen) {
    const auto row = rows.find(name);
    if (row == rows.end()) {
      const std::string near = ClosestKey(name, all);
      return "--signals: the document has no signal \"" + name + "\"" +
             (near.empty() ? std::string() : " (did you mean \"" + near + "\"?)");
    }
    columns.emplace_back(name, row->second);
  }
  return {};
}

// Status 2 marks a wrong command line, as opposed to the 1 that Fail returns for a failed look
// back.
int UsageFail(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 2;
}

}  // namespace

int PrintHistory(const std::string& history, const std::string& plugin_path,
                 const LookBackOptions& query) {
  // Tests whether a bound was given, not its value, so a bound of 0 also makes a range.
  const bool range = query.from || query.to;
  if (range && !query.data_id) return UsageFail("--from and --to need --data-id");
  const bool csv = query.format == "csv";
  if (!csv && !query.signals.empty()) return UsageFail("--signals needs --format csv");
  std::vector<std::pair<std::string, const SignalRow*>> columns;
  if (csv) {
    // Resolved before the file or the plug-in is touched, so a misspelt signal is reported as a
    // usage error even when the file is missing too.
    if (std::string why = CsvColumns(query.signals, columns); !why.empty()) return UsageFail(why);
  }
  HistoryStore store;
  // Opened for a range as well, although that reads through SqliteRecordHistory below, so a
  // missing file gets the same answer either way.
  if (std::string why = OpenToLookBack(store, history); !why.empty()) return Fail(why);
  // Declared before the provider and the devices, so it is destroyed after them: its destructor
  // unloads the library, whose code they still need while they are released.
  Plugin plugin;
  if (std::string why = plugin.Load(plugin_path); !why.empty()) return Fail(why);
  // front() may be used unchecked because Load fails when the list is empty or its first entry is
  // null.
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) return Fail("plug-in " + plugin_path + " provides no Modbus device factory");

  // A device of its own renders each record; nothing it reports goes anywhere.
  auto services = std::make_shared<UnitHost>();
  // Devices hold the controller only weakly, so this local must live until the loop below is done;
  // without it their Services() would turn null.
  auto controller = std::make_shared<SMDController>(services);
  std::vector<HistoryStore::StoredRecord> records;
  if (range) {
    SqliteRecordHistory reader(history);
    std::vector<HistoryRecord> found;
    // Without an explicit --last a range is limited to 1000000 records, not to the default of
    // query.last. A missing bound leaves its side open: 0 at the start, INT64_MAX at the end.
    const int most = query.last_given ? query.last : 1000000;
    if (std::string why = reader.RecordsBetween(*query.data_id, query.from.value_or(0),
                                                query.to.value_or(INT64_MAX), most, found);
        !why.empty()) {
      return Fail(why);
    }
    for (HistoryRecord& r : found) {
      records.push_back({*query.data_id, r.stored_at, std::move(r.record)});
    }
  } else {
    std::string error;
    records = store.LastRecords(query.data_id, query.last, &error);
    if (!error.empty()) return Fail(error);
  }
  if (records.empty()) {
    // Nothing to show is said, and is a failure: a mistyped data id must not
    // pass for a unit that was never polled quietly.
    return Fail("history file " + history + " holds no records" +
                (query.data_id ? " of data id " + std::to_string(*query.data_id) : std::string()) +
                (range ? " in that time" : ""));
  }
  std::cout.setstate(std::ios::failbit);  // the device's own lines are not wanted here
  auto write = [](const std::string& text) {
    // The stream is opened just for this text and shut again at once, so device output stays
    // suppressed between writes.
    std::cout.clear();
    std::cout << text << std::flush;
    std::cout.setstate(std::ios::failbit);
  };
  if (csv) {
    std::string header = "time,data_id";
    for (const auto& [name, row] : columns) header += "," + CsvField(name);
    write(header + "\r\n");
  }
  for (const HistoryStore::StoredRecord& stored : records) {
    std::string text;
    std::string why;
    // The device's exceptions are said here, while the plug-in that threw
    // them is still loaded.
    try {
      // A new device for each record, so that nothing from the previous record can show up in this
      // one.
      std::unique_ptr<SMDSPDevice> device(provider->create());
      device->Init(controller, stored.data_id, vedahost::device::ScratchDeviceSettings());
      // Only a result of 1 means the image was taken over. Export then supplies the reason, empty
      // on success.
      why = device->LoadFromCache(stored.record.data(), static_cast<int>(stored.record.size())) == 1
                ? DeviceDocument(*device, std::cout).Export(text)
                : "it is not a whole record";
    } catch (const std::exception& e) {
      why = std::string("the device failed: ") + e.what();
    }
    Json::Value document;
    if (why.empty() && !ParseJsonText(text, document).empty())
      why = "its document is not valid JSON";
    if (!why.empty()) {
      std::cerr << "vedahost: a record of data id " << stored.data_id << " stored at "
                << LocalTimeText(stored.stored_at) << " cannot be shown: " << why << std::endl;
      continue;
    }
    // Set before the formats part, so both see the time taken from the record's own bytes, which
    // is distinct from the time it was stored.
    document[vedahost::device::kUpdateTimeMember] = RecordTime(stored.record);
    if (csv) {
      std::string line = LocalTimeText(stored.stored_at) + "," + std::to_string(stored.data_id);
      for (const auto& [name, row] : columns) {
        // Looking up a missing member yields null and so an empty field, which keeps the row
        // aligned with the header.
        line += "," + CsvField(CsvValue(document[name], row));
      }
      write(line + "\r\n");
      continue;
    }
    Json::Value line(Json::objectValue);
    line["unit"] = stored.data_id;
    line["stored_at"] = LocalTimeText(stored.stored_at);
    line["document"] = document;
    write(CompactJson(line) + "\n");
  }
  // Makes std::cout usable again for the caller; the returns above this all come before it was
  // shut.
  std::cout.clear();
  return 0;
}

int PrintAlarms(const std::string& history, int last) {
  HistoryStore store;
  if (std::string why = OpenToLookBack(store, history); !why.empty()) return Fail(why);
  std::string error;
  const auto active = store.ActiveAlarms(&error);
  // Queried only when the first query succeeded, so that its error is not overwritten; otherwise
  // the list is simply empty. Nothing is printed until both queries have succeeded.
  const auto events = error.empty() ? store.RecentEvents(last, &error) : decltype(active){};
  if (!error.empty()) return Fail(error);
  std::cout << "active alarms: " << active.size() << "\n";
  for (const HistoryStore::AlarmEvent& e : active) {
    std::cout << "  data id " << e.data_id << "  " << AlarmText(e) << " since "
              << LocalTimeText(e.at) << Details(e) << "\n";
  }
  std::cout << "recent events: " << events.size() << "\n";
  for (const HistoryStore::AlarmEvent& e : events) {
    // "raised " carries a trailing space to match the seven letters of "cleared", which keeps the
    // columns in line.
    std::cout << "  " << LocalTimeText(e.at) << "  data id " << e.data_id << "  "
              << (e.active ? "raised " : "cleared") << "  " << AlarmText(e) << Details(e) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vedahost
