/*
 * Keeps, per device, the latest request and a count of records sent, and mirrors most calls to an
 * optional trace. SubmitRequest stores a request, HasRequest looks at it and TakeRequest hands it
 * out once. Threshold checks and port opening are just traced. The map has no lock, so calls on
 * one instance must not overlap between threads.
 */
#include "runner/runner_services.h"

#include "host/sp_modbus.h"

namespace {

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& v : values) args.append(v);
  return args;
}

}  // namespace

void RunnerServices::Emit(const char* call, const Json::Value& args) {
  if (trace_ != nullptr) trace_->Write(call, args);
}

void RunnerServices::SubmitRequest(SPModbus& device, const ModbusRequest& request) {
  // Stored before the trace check, so queuing works without a trace. There is one slot per device:
  // a request not yet taken is replaced.
  devices_[&device].request = request;
  if (trace_ == nullptr) return;
  // The second argument depends on the function: writing 7 to address 5 traces [5, 7], reading 10
  // from address 5 traces [5, 10]. A single write must carry at least one value, since at(0)
  // throws otherwise.
  Json::Value args = Args({request.address, request.function == modbus_pdu::kWriteRegister
                                                ? Json::Value(request.values.at(0))
                                                : Json::Value(request.count)});
  if (request.function == modbus_pdu::kWriteRegisters) {
    Json::Value values(Json::arrayValue);
    for (std::uint16_t v : request.values) values.append(v);
    args.append(values);
  }
  Emit(request.Name(), args);
}

void RunnerServices::SendSP(SMDVDevice& device, int id, const unsigned char* data,
                            unsigned long length, bool flag) {
  // Counted ahead of the trace check, because RecordsSent must advance without a trace too.
  ++devices_[&device].records;
  if (trace_ == nullptr) return;
  Emit("SendSP", Args({id, Trace::Hex(data, length), Json::UInt64(length), flag}));
}

void RunnerServices::SaveDeviceHistory(SMDVDevice&, const unsigned char* data,
                                       unsigned long length) {
  if (trace_ == nullptr) return;
  Emit("SaveDeviceHistory", Args({Trace::Hex(data, length), Json::UInt64(length)}));
}

void RunnerServices::CheckThreshold(SMDVDevice&, const std::string& signal_id,
                                    const std::string& signal_name, float value, int level) {
  Emit("CheckThreshold", Args({signal_id, signal_name, value, level}));
}

void RunnerServices::CheckThresholdBool(SMDVDevice&, int level, const std::string& alarm_id,
                                        const std::string& alarm_id2, const std::string& name,
                                        const std::string& name2, bool active,
                                        unsigned short sequence) {
  Emit("CheckThresholdBool", Args({level, alarm_id, alarm_id2, name, name2, active, sequence}));
}

// Traces just how many values came, evaluates none and returns false.
bool RunnerServices::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& values) {
  Emit("DoBatchCheckThreshold", Args({Json::UInt64(values.size())}));
  return false;
}

void RunnerServices::CheckAOReport(SMDVDevice&, const std::string& signal_id, float value) {
  Emit("CheckAOReport", Args({signal_id, value}));
}

int RunnerServices::OpenPort(SMDSPDevice&) {
  Emit("OpenPort", Json::Value(Json::arrayValue));
  return 0;
}

// Drops the pending request but keeps the record count.
void RunnerServices::Reset(SMDSPDevice& device) {
  devices_[&device].request.reset();
  Emit("Reset", Json::Value(Json::arrayValue));
}

int RunnerServices::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) {
  // The runner has no framework commands of its own: nothing to do, success.
  return 0;
}

std::optional<ModbusRequest> RunnerServices::TakeRequest(const SMDVDevice& device) {
  auto it = devices_.find(&device);
  if (it == devices_.end()) return std::nullopt;
  // A moved-from optional still counts as holding a value; without the reset below, HasRequest
  // would stay true and the request could be taken again.
  std::optional<ModbusRequest> request = std::move(it->second.request);
  it->second.request.reset();
  return request;
}

bool RunnerServices::HasRequest(const SMDVDevice& device) const {
  auto it = devices_.find(&device);
  return it != devices_.end() && it->second.request.has_value();
}

// Uses find, so asking about an unknown device gives 0 without adding an entry.
std::uint64_t RunnerServices::RecordsSent(const SMDVDevice& device) const {
  auto it = devices_.find(&device);
  return it == devices_.end() ? 0 : it->second.records;
}
