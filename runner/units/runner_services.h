// The runner's host services, shared by every unit of a run: requests are
// queued for the unit's port thread, records go to the history file, alarm
// reports to the alarm service, and every call, with a trace, to the trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "host/host_services.h"
#include "runner/base/trace.h"
#include "runner/store/alarm_service.h"
#include "runner/store/history_store.h"

class RunnerServices : public HostServices {
 public:
  struct Sinks {
    Trace* trace = nullptr;           // null: no trace
    HistoryStore* history = nullptr;  // null: no history file
    AlarmService* alarms = nullptr;   // null: reports are only traced
  };

  explicit RunnerServices(Sinks sinks) : sinks_(sinks), id_(NextId()) {}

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
  std::optional<ModbusRequest> TakeRequest(const SMDVDevice& device);
  bool HasRequest(const SMDVDevice& device) const;
  // Records handed over by the device so far (completed rounds).
  std::uint64_t RecordsSent(const SMDVDevice& device) const;
  // While a record from the history is being loaded back, it is not stored
  // again: a restart must not make an old record look new.
  void SetLoadingCache(const SMDVDevice& device, bool loading);
  // (The history store says its own trouble, on standard error.)

 private:
  // A device's state. Each port thread works on its own devices, so each
  // state has its own lock and the table of them is only written when a
  // device is first seen: a thousand port threads never queue on one lock.
  struct DeviceState {
    std::mutex mutex;  // guards `request`
    std::optional<ModbusRequest> request;
    std::atomic<std::uint64_t> records{0};
    std::atomic<bool> loading_cache{false};
  };
  // Null when the device has not called yet. Each thread remembers the
  // states it has found, so a thread finds its units' without touching the
  // table's lock (which all threads share) after their first calls.
  DeviceState* Find(const SMDVDevice& device) const;
  static std::uint64_t NextId();
  DeviceState& State(const SMDVDevice& device);

  // Writes a call to the trace. The arguments (hex records, a line per alarm
  // report) are built only when there is a trace: `make_args` is not called
  // otherwise.
  template <typename MakeArgs>
  void Emit(const SMDVDevice& device, const char* call, MakeArgs make_args) {
    if (sinks_.trace != nullptr) WriteTrace(device, call, make_args());
  }
  void WriteTrace(const SMDVDevice& device, const char* call, const Json::Value& args);

  Sinks sinks_;
  const std::uint64_t id_;  // never reused, unlike an address: keys the threads' memory of Find
  mutable std::shared_mutex devices_mutex_;
  // Entries are never removed, so a state found stays valid.
  std::map<const SMDVDevice*, DeviceState> devices_;
};
