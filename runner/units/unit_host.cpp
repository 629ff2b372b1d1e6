#include "runner/units/unit_host.h"

#include "host/sp_modbus.h"

namespace vedahost {

namespace {

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& v : values) args.append(v);
  return args;
}

}  // namespace

void UnitHost::WriteTrace(const SMDVDevice& device, const char* call, const Json::Value& args) {
  sinks_.trace->Write(call, args, device.DataId());
}

void UnitHost::SubmitRequest(SPModbus& device, const ModbusRequest& request) {
  request_ = request;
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

void UnitHost::SendSP(SMDVDevice& device, int id, const unsigned char* data, unsigned long length,
                      bool flag) {
  record_handed_over_ = true;
  Emit(device, "SendSP", [&] {
    return Args({id, Trace::Hex(data, length), Json::UInt64(length), flag});
  });
}

void UnitHost::SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                 unsigned long length) {
  // Stored first, so that a traced record is a stored one. Queued for the
  // store's writer: no file I/O on the unit's thread.
  if (history_ != nullptr) history_->SaveRecord(device.DataId(), CalendarTime(), data, length);
  Emit(device, "SaveDeviceHistory", [&] {
    return Args({Trace::Hex(data, length), Json::UInt64(length)});
  });
}

void UnitHost::CheckThreshold(SMDVDevice& device, const std::string& signal_id,
                              const std::string& signal_name, float value, int level) {
  Emit(device, "CheckThreshold", [&] { return Args({signal_id, signal_name, value, level}); });
}

void UnitHost::CheckThresholdBool(SMDVDevice& device, int level, const std::string& alarm_id,
                                  const std::string& alarm_id2, const std::string& name,
                                  const std::string& name2, bool active, unsigned short sequence) {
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

bool UnitHost::DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& values) {
  Emit(device, "DoBatchCheckThreshold", [&] { return Args({Json::UInt64(values.size())}); });
  return false;
}

void UnitHost::CheckAOReport(SMDVDevice& device, const std::string& signal_id, float value) {
  Emit(device, "CheckAOReport", [&] { return Args({signal_id, value}); });
}

int UnitHost::OpenPort(SMDSPDevice& device) {
  Emit(device, "OpenPort", [] { return Json::Value(Json::arrayValue); });
  return 0;
}

void UnitHost::Reset(SMDSPDevice& device) {
  request_.reset();
  Emit(device, "Reset", [] { return Json::Value(Json::arrayValue); });
}

int UnitHost::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) {
  // The runner has no framework commands of its own: nothing to do, success.
  return 0;
}

}  // namespace vedahost
