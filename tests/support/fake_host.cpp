#include "tests/support/fake_host.h"

namespace {

Json::Value Array(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& v : values) args.append(v);
  return args;
}

void PutU16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

void FakeHost::SubmitRequest(SPModbus&, const ModbusRequest& request) {
  requests.push_back(request);
  pending = request;
  Json::Value args = Array({request.address, request.count});
  if (request.IsWrite()) {
    Json::Value values(Json::arrayValue);
    for (std::uint16_t v : request.values) values.append(v);
    args.append(values);
  }
  calls.push_back({request.Name(), args});
}

void FakeHost::SendSP(SMDVDevice&, int id, const unsigned char* data, unsigned long length,
                      bool flag) {
  records_sent.emplace_back(data, data + length);
  calls.push_back({"SendSP", Array({id, Json::UInt64(length), flag})});
}

void FakeHost::SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned long length) {
  records_saved.emplace_back(data, data + length);
  calls.push_back({"SaveDeviceHistory", Array({Json::UInt64(length)})});
}

void FakeHost::CheckThreshold(SMDVDevice&, const std::string& id, const std::string& name,
                              float value, int level) {
  calls.push_back({"CheckThreshold", Array({id, name, value, level})});
}

void FakeHost::CheckThresholdBool(SMDVDevice&, int level, const std::string& id,
                                  const std::string& id2, const std::string& name,
                                  const std::string& name2, bool active, unsigned short sequence) {
  calls.push_back({"CheckThresholdBool", Array({level, id, id2, name, name2, active, sequence})});
}

bool FakeHost::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& values) {
  calls.push_back({"DoBatchCheckThreshold", Array({Json::UInt64(values.size())})});
  return batch_result;
}

void FakeHost::CheckAOReport(SMDVDevice&, const std::string& id, float value) {
  calls.push_back({"CheckAOReport", Array({id, value})});
}

int FakeHost::OpenPort(SMDSPDevice&) {
  calls.push_back({"OpenPort", Json::Value(Json::arrayValue)});
  return 0;
}

void FakeHost::Reset(SMDSPDevice&) {
  pending.reset();
  calls.push_back({"Reset", Json::Value(Json::arrayValue)});
}

int FakeHost::DeviceIoControl(SMDVDevice&, int code, const void*, int in_length, void*,
                              int out_capacity, int&) {
  calls.push_back({"DeviceIoControl", Array({code, in_length, out_capacity})});
  return io_control_result;
}

boost::posix_time::ptime FakeHost::LocalTime() {
  if (local_time_fails) throw std::runtime_error("could not convert calendar time to local time");
  return local_time;
}

std::time_t FakeHost::CalendarTime() { return calendar_time; }

std::vector<HostCall> FakeHost::CallsNamed(const std::string& name) const {
  std::vector<HostCall> out;
  for (const HostCall& call : calls) {
    if (call.name == name) out.push_back(call);
  }
  return out;
}

std::vector<std::string> FakeHost::CallNames() const {
  std::vector<std::string> out;
  for (const HostCall& call : calls) out.push_back(call.name);
  return out;
}

std::vector<std::uint8_t> ScriptedUnit::Reply(const ModbusRequest& request) const {
  std::vector<std::uint8_t> pdu{request.function};
  switch (request.function) {
    case modbus_pdu::kReadBits: {
      std::vector<std::uint8_t> bytes((request.count + 7) / 8, 0);
      for (int i = 0; i < request.count; ++i) {
        if (bit_value(request.address + i)) bytes[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
      }
      pdu.push_back(static_cast<std::uint8_t>(bytes.size()));
      pdu.insert(pdu.end(), bytes.begin(), bytes.end());
      break;
    }
    case modbus_pdu::kReadRegisters:
      pdu.push_back(static_cast<std::uint8_t>(2 * request.count));
      for (int i = 0; i < request.count; ++i) PutU16(pdu, register_value(request.address + i));
      break;
    case modbus_pdu::kWriteRegister:
      PutU16(pdu, request.address);
      PutU16(pdu, request.values.at(0));
      break;
    case modbus_pdu::kWriteRegisters:
      PutU16(pdu, request.address);
      PutU16(pdu, request.count);
      break;
  }
  return pdu;
}

int HostFixture::Serve(SPModbus& device, int max_replies) {
  int given = 0;
  while (host->pending && given < max_replies) {
    const ModbusRequest request = *host->pending;
    host->pending.reset();
    std::vector<std::uint8_t> reply = unit.Reply(request);
    device.process(reply.data(), reply.size());
    ++given;
  }
  return given;
}

int HostFixture::RunRound(SPModbus& device) {
  device.RefreshStatus();
  return Serve(device);
}
