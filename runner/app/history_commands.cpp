#include "runner/app/history_commands.h"

#include <json/value.h>
#include <sys/stat.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <iostream>
#include <memory>

#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/app/plugin.h"
#include "runner/base/json_text.h"
#include "runner/base/local_time.h"
#include "runner/base/trace.h"
#include "runner/device/document_printer.h"
#include "runner/store/history_store.h"
#include "runner/units/runner_services.h"

namespace {

// A look back never creates a file: one that is not there is said plainly.
std::string OpenToLookBack(HistoryStore& store, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    return "history file " + path + " does not exist (give the run's --history FILE)";
  }
  return store.Open(path, true);
}

// A calendar time as local wall-clock text.
std::string TimeText(std::int64_t seconds) { return LocalTimeText(seconds); }

// The completion time a record carries: year-month-day hour:minute:second.
std::string RecordTime(const std::vector<unsigned char>& record) {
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
  if (!e.value.empty()) text += "  value " + e.value;
  if (!e.message.empty()) text += "  " + e.message;
  return text;
}

int Fail(const std::string& message) {
  std::cerr << "vedahost: " << message << std::endl;
  return 1;
}

}  // namespace

int PrintHistory(const std::string& history, const std::string& plugin_path,
                 std::optional<unsigned int> data_id, int last) {
  HistoryStore store;
  if (std::string why = OpenToLookBack(store, history); !why.empty()) return Fail(why);
  Plugin plugin;
  if (std::string why = plugin.Load(plugin_path); !why.empty()) return Fail(why);
  auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(plugin.Providers().front());
  if (!provider) return Fail("plug-in " + plugin_path + " provides no Modbus device factory");

  // A device of its own renders each record; nothing it reports goes anywhere.
  auto services = std::make_shared<RunnerServices>(RunnerServices::Sinks{});
  auto controller = std::make_shared<SMDController>(services);
  std::string error;
  const std::vector<HistoryStore::StoredRecord> records = store.LastRecords(data_id, last, &error);
  if (!error.empty()) return Fail(error);
  if (records.empty()) {
    // Nothing to show is said, and is a failure: a mistyped data id must not
    // pass for a unit that was never polled quietly.
    return Fail("history file " + history + " holds no records" +
                (data_id ? " of data id " + std::to_string(*data_id) : std::string()));
  }
  std::cout.setstate(std::ios::failbit);  // the device's own lines are not wanted here
  for (const HistoryStore::StoredRecord& stored : records) {
    std::unique_ptr<SMDSPDevice> device(provider->create());
    device->Init(controller, stored.data_id, Json::Value(Json::objectValue));
    std::string text;
    std::string why =
        device->LoadFromCache(stored.record.data(), static_cast<int>(stored.record.size())) == 1
            ? DocumentPrinter(*device, std::cout).Export(text)
            : "it is not a whole record";
    Json::Value document;
    if (why.empty() && !ParseJsonText(text, document).empty())
      why = "its document is not valid JSON";
    if (!why.empty()) {
      std::cerr << "vedahost: a record of data id " << stored.data_id << " stored at "
                << TimeText(stored.stored_at) << " cannot be shown: " << why << std::endl;
      continue;
    }
    document["更新时间"] = RecordTime(stored.record);
    Json::Value line(Json::objectValue);
    line["unit"] = stored.data_id;
    line["stored_at"] = TimeText(stored.stored_at);
    line["document"] = document;
    std::cout.clear();
    std::cout << CompactJson(line) + "\n" << std::flush;
    std::cout.setstate(std::ios::failbit);
  }
  std::cout.clear();
  return 0;
}

int PrintAlarms(const std::string& history, int last) {
  HistoryStore store;
  if (std::string why = OpenToLookBack(store, history); !why.empty()) return Fail(why);
  std::string error;
  const auto active = store.ActiveAlarms(&error);
  const auto events = error.empty() ? store.RecentEvents(last, &error) : decltype(active){};
  if (!error.empty()) return Fail(error);
  std::cout << "active alarms: " << active.size() << "\n";
  for (const HistoryStore::AlarmEvent& e : active) {
    std::cout << "  data id " << e.data_id << "  " << AlarmText(e) << " since " << TimeText(e.at)
              << Details(e) << "\n";
  }
  std::cout << "recent events: " << events.size() << "\n";
  for (const HistoryStore::AlarmEvent& e : events) {
    std::cout << "  " << TimeText(e.at) << "  data id " << e.data_id << "  "
              << (e.active ? "raised " : "cleared") << "  " << AlarmText(e) << Details(e) << "\n";
  }
  std::cout << std::flush;
  return 0;
}
