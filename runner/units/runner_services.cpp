#include "runner/units/runner_services.h"

#include <unordered_map>

#include "host/sp_modbus.h"

namespace {

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& v : values) args.append(v);
  return args;
}

}  // namespace

std::uint64_t RunnerServices::NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

RunnerServices::DeviceState* RunnerServices::Find(const SMDVDevice& device) const {
  // States are never removed, so what a thread remembers stays valid for
  // the life of the services it came from. An I/O thread runs many units in
  // turn: it remembers every state it has found, not only the last one, so
  // a task switch does not send it back to the shared table and its lock.
  struct Remembered {
    std::uint64_t services = 0;
    const SMDVDevice* last_device = nullptr;
    DeviceState* last_state = nullptr;
    std::unordered_map<const SMDVDevice*, DeviceState*> states;
  };
  thread_local Remembered memory;
  if (memory.services != id_) memory = Remembered{id_, nullptr, nullptr, {}};
  if (memory.last_device == &device) return memory.last_state;
  DeviceState* state = nullptr;
  if (auto known = memory.states.find(&device); known != memory.states.end()) {
    state = known->second;
  } else {
    std::shared_lock<std::shared_mutex> lock(devices_mutex_);
    auto it = devices_.find(&device);
    if (it == devices_.end()) return nullptr;
    state = const_cast<DeviceState*>(&it->second);
    memory.states.emplace(&device, state);
  }
  memory.last_device = &device;
  memory.last_state = state;
  return state;
}

RunnerServices::DeviceState& RunnerServices::State(const SMDVDevice& device) {
  if (DeviceState* state = Find(device)) return *state;
  std::unique_lock<std::shared_mutex> lock(devices_mutex_);
  return devices_[&device];
}

void RunnerServices::WriteTrace(const SMDVDevice& device, const char* call,
                                const Json::Value& args) {
  sinks_.trace->Write(call, args, device.DataId());
}

void RunnerServices::SubmitRequest(SPModbus& device, const ModbusRequest& request) {
  {
    DeviceState& state = State(device);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.request = request;
  }
  if (sinks_.trace == nullptr) return;
  Json::Value args = Args({request.address, request.function == modbus_pdu::kWriteRegister
                                                ? Json::Value(request.values.at(0))
                                                : Json::Value(request.count)});
  if (request.function == modbus_pdu::kWriteRegisters) {
    Json::Value values(Json::arrayValue);
    for (std::uint16_t v : request.values) values.append(v);
    args.append(values);
  }
  WriteTrace(device, request.Name(), args);
}

void RunnerServices::SendSP(SMDVDevice& device, int id, const unsigned char* data,
                            unsigned long length, bool flag) {
  ++State(device).records;
  if (sinks_.trace == nullptr) return;
  Emit(device, "SendSP", [&] {
    return Args({id, Trace::Hex(data, length), Json::UInt64(length), flag});
  });
}

void RunnerServices::SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                       unsigned long length) {
  // Stored first, so that a traced record is a stored one.
  bool store = sinks_.history != nullptr;
  if (store) store = !State(device).loading_cache;
  // Queued for the store's writer: no file I/O on the port thread.
  if (store) sinks_.history->SaveRecord(device.DataId(), CalendarTime(), data, length);
  Emit(device, "SaveDeviceHistory", [&] {
    return Args({Trace::Hex(data, length), Json::UInt64(length)});
  });
}

void RunnerServices::CheckThreshold(SMDVDevice& device, const std::string& signal_id,
                                    const std::string& signal_name, float value, int level) {
  Emit(device, "CheckThreshold", [&] { return Args({signal_id, signal_name, value, level}); });
}

void RunnerServices::CheckThresholdBool(SMDVDevice& device, int level, const std::string& alarm_id,
                                        const std::string& alarm_id2, const std::string& name,
                                        const std::string& name2, bool active,
                                        unsigned short sequence) {
  Emit(device, "CheckThresholdBool", [&] {
    return Args({level, alarm_id, alarm_id2, name, name2, active, sequence});
  });
  if (sinks_.alarms == nullptr) return;
  // A bit alarm passes its id twice and its name twice. A threshold rule
  // passes (signal name, alarm id, value text, message): its value text is
  // never empty and its message is empty or starts with other text, so the
  // two never match, and the identity is the alarm id with the signal name.
  if (alarm_id == alarm_id2 && name == name2) {
    sinks_.alarms->Report(device.DataId(), alarm_id, name, active, CalendarTime());
  } else {
    sinks_.alarms->ReportThreshold(device.DataId(), alarm_id2, alarm_id, name, name2, active,
                                   CalendarTime());
  }
}

bool RunnerServices::DoBatchCheckThreshold(SMDVDevice& device,
                                           const std::vector<rule_value>& values) {
  Emit(device, "DoBatchCheckThreshold", [&] { return Args({Json::UInt64(values.size())}); });
  return false;
}

void RunnerServices::CheckAOReport(SMDVDevice& device, const std::string& signal_id, float value) {
  Emit(device, "CheckAOReport", [&] { return Args({signal_id, value}); });
}

int RunnerServices::OpenPort(SMDSPDevice& device) {
  Emit(device, "OpenPort", [] { return Json::Value(Json::arrayValue); });
  return 0;
}

void RunnerServices::Reset(SMDSPDevice& device) {
  {
    DeviceState& state = State(device);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.request.reset();
  }
  Emit(device, "Reset", [] { return Json::Value(Json::arrayValue); });
}

int RunnerServices::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) {
  // The runner has no framework commands of its own: nothing to do, success.
  return 0;
}

std::optional<ModbusRequest> RunnerServices::TakeRequest(const SMDVDevice& device) {
  DeviceState* state = Find(device);
  if (state == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(state->mutex);
  std::optional<ModbusRequest> request = std::move(state->request);
  state->request.reset();
  return request;
}

bool RunnerServices::HasRequest(const SMDVDevice& device) const {
  DeviceState* state = Find(device);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->request.has_value();
}

std::uint64_t RunnerServices::RecordsSent(const SMDVDevice& device) const {
  const DeviceState* state = Find(device);
  return state == nullptr ? 0 : state->records.load();
}

void RunnerServices::SetLoadingCache(const SMDVDevice& device, bool loading) {
  State(device).loading_cache = loading;
}
