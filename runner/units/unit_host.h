// The host's services for one unit: the one HostServices its device reaches
// through its controller. A unit's calls all come from the thread that runs
// the unit, so nothing here is shared between units and nothing takes a lock
// of its own: the request the device issues waits in a slot for the unit's
// poller, a record handed over is an event the poller reads, and records go to
// the history only once the host has been told to store them (after the cache
// is loaded back, so that a restart never makes an old record look new).
// Records, alarm reports and the trace go to sinks the units share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/host_services.h"
#include "runner/base/trace.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"

namespace vedahost {

// What every unit's host reports to.
struct UnitSinks {
  Trace* trace = nullptr;          // null: no trace
  AlarmService* alarms = nullptr;  // null: reports are only traced
};

class UnitHost : public HostServices {
 public:
  using Sinks = UnitSinks;

  explicit UnitHost(Sinks sinks = {}) : sinks_(sinks) {}

  // From here on, records the device stores go to `history` (null: none).
  void StoreRecordsIn(HistoryStore* history) { history_ = history; }

  void SubmitRequest(SPModbus& device, const ModbusRequest& request) override;
  void SendSP(SMDVDevice& device, int id, const unsigned char* data, unsigned long length,
              bool flag) override;
  void SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                         unsigned long length) override;
  void CheckThreshold(SMDVDevice& device, const std::string& signal_id,
                      const std::string& signal_name, float value, int level) override;
  void CheckThresholdBool(SMDVDevice& device, int level, const std::string& alarm_id,
                          const std::string& alarm_id2, const std::string& name,
                          const std::string& name2, bool active, unsigned short sequence) override;
  bool DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& values) override;
  void CheckAOReport(SMDVDevice& device, const std::string& signal_id, float value) override;
  int OpenPort(SMDSPDevice& device) override;
  void Reset(SMDSPDevice& device) override;
  int DeviceIoControl(SMDVDevice& device, int code, const void* in, int in_length, void* out,
                      int out_capacity, int& out_length) override;

  // The request the device issued last and that has not been sent yet.
  std::optional<ModbusRequest> TakeRequest() {
    std::optional<ModbusRequest> request = std::move(request_);
    request_.reset();
    return request;
  }
  // Whether the device has handed over a record (completed a round) since
  // the last call: the poller asks once an exchange has ended.
  bool TakeRecordHandedOver() {
    const bool handed_over = record_handed_over_;
    record_handed_over_ = false;
    return handed_over;
  }

 private:
  // Writes a call to the trace. The arguments (hex records, a line per alarm
  // report) are built only when there is a trace: `make_args` is not called
  // otherwise.
  template <typename MakeArgs>
  void Emit(const SMDVDevice& device, const char* call, MakeArgs make_args) {
    if (sinks_.trace != nullptr) WriteTrace(device, call, make_args());
  }
  void WriteTrace(const SMDVDevice& device, const char* call, const Json::Value& args);

  const Sinks sinks_;
  HistoryStore* history_ = nullptr;
  std::optional<ModbusRequest> request_;
  bool record_handed_over_ = false;
};

}  // namespace vedahost
