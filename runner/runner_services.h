// The runner's host services: requests are queued for the unit's port,
// records and reports are counted and, with a trace, written out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "host/host_services.h"
#include "runner/trace.h"

class RunnerServices : public HostServices {
 public:
  // `trace` may be null (no trace).
  explicit RunnerServices(Trace* trace) : trace_(trace) {}

  void SubmitRequest(SPModbus& device, const ModbusRequest& request) override;
  void SendSP(SMDVDevice& device, int id, const unsigned char* data, unsigned long length,
              bool flag) override;
  void SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                         unsigned long length) override;
  void CheckThreshold(SMDVDevice& device, const std::string& signal_id,
                      const std::string& signal_name, float value, int level) override;
  void CheckThresholdBool(SMDVDevice& device, int level, const std::string& alarm_id,
                          const std::string& alarm_id2, const std::string& name,
                          const std::string& name2, bool active,
                          unsigned short sequence) override;
  bool DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& values) override;
  void CheckAOReport(SMDVDevice& device, const std::string& signal_id, float value) override;
  int OpenPort(SMDSPDevice& device) override;
  void Reset(SMDSPDevice& device) override;
  int DeviceIoControl(SMDVDevice& device, int code, const void* in, int in_length, void* out,
                      int out_capacity, int& out_length) override;

  // The request the device issued last and that has not been sent yet.
  std::optional<ModbusRequest> TakeRequest(const SMDVDevice& device);
  bool HasRequest(const SMDVDevice& device) const;
  // Records handed over by the device so far (completed rounds).
  std::uint64_t RecordsSent(const SMDVDevice& device) const;

 private:
  struct DeviceState {
    std::optional<ModbusRequest> request;
    std::uint64_t records = 0;
  };

  void Emit(const char* call, const Json::Value& args);

  Trace* trace_;
  std::map<const SMDVDevice*, DeviceState> devices_;
};
