// A host for tests: records every call a device makes, serves a scripted
// unit's replies, and lets a test set the clock and inject faults.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"

// One recorded call: its name and arguments, as the runner traces them.
struct HostCall {
  std::string name;
  Json::Value args;
};

class FakeHost : public HostServices {
 public:
  void SubmitRequest(SPModbus&, const ModbusRequest& request) override;
  void SendSP(SMDVDevice&, int id, const unsigned char* data, unsigned long length,
              bool flag) override;
  void SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned long length) override;
  void CheckThreshold(SMDVDevice&, const std::string& id, const std::string& name, float value,
                      int level) override;
  void CheckThresholdBool(SMDVDevice&, int level, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool active,
                          unsigned short sequence) override;
  bool DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& values) override;
  void CheckAOReport(SMDVDevice&, const std::string& id, float value) override;
  int OpenPort(SMDSPDevice&) override;
  void Reset(SMDSPDevice&) override;
  int DeviceIoControl(SMDVDevice&, int code, const void* in, int in_length, void* out,
                      int out_capacity, int& out_length) override;
  boost::posix_time::ptime LocalTime() override;
  std::time_t CalendarTime() override;

  // Calls with this name, in order.
  std::vector<HostCall> CallsNamed(const std::string& name) const;
  std::vector<std::string> CallNames() const;

  std::vector<HostCall> calls;
  std::vector<ModbusRequest> requests;                   // every request submitted
  std::optional<ModbusRequest> pending;                  // the last one, until taken or Reset
  std::vector<std::vector<unsigned char>> records_sent;  // SendSP payloads
  std::vector<std::vector<unsigned char>> records_saved;

  // Switches.
  boost::posix_time::ptime local_time{
      boost::gregorian::date(2024, 1, 2),
      boost::posix_time::hours(3) + boost::posix_time::minutes(4) + boost::posix_time::seconds(5)};
  std::time_t calendar_time = 1700000000;
  bool local_time_fails = false;
  bool batch_result = false;
  int io_control_result = 0;
};

// A unit that answers each request from two functions of the Modbus address.
class ScriptedUnit {
 public:
  std::function<std::uint16_t(int)> register_value = [](int) { return 0; };
  std::function<bool(int)> bit_value = [](int) { return false; };

  // The reply PDU this unit gives to `request`.
  std::vector<std::uint8_t> Reply(const ModbusRequest& request) const;
};

// Binds a device to a FakeHost and drives exchanges with a ScriptedUnit.
struct HostFixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>(host);
  ScriptedUnit unit;

  // Answers the device's requests until it has none left or `max_replies` have
  // been given. Returns the number of replies given.
  int Serve(SPModbus& device, int max_replies = 1000);
  // RefreshStatus, then Serve.
  int RunRound(SPModbus& device);
};

// The register and bit patterns used by tests that check where values land.
inline std::uint16_t PatternRegister(int address) {
  return static_cast<std::uint16_t>(address * 37 + 11);
}
inline bool PatternBit(int address) { return address % 3 == 0; }
