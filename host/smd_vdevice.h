// SMDVDevice: a device as the framework knows it, with the state the framework
// keeps for it and the operations through which it reports to the host.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/types.h"
#include "host/vdevice_interface.h"

class SMDController;
class HostServices;

class HOST_API SMDVDevice : public VDeviceInterface {
 public:
  // Report setting of one analogue signal: dead-band and period reporting.
  struct BAOSetting {
    bool absEnabled = false;
    float absDelta = 0.0f;
    bool pctEnabled = false;
    float pctDelta = 0.0f;
    bool periodEnabled = false;
    float periodMinutes = 0.0f;
    std::uint32_t lastReportTime = 0;
    float lastReportValue = 0.0f;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  // Slots 0 to 7: framework defaults.
  std::string Get_Value(unsigned int index, const std::string& name) const override;
  int LoadFromCache(const std::string& data) override;
  int LoadFromCache(const unsigned char* data, int length) override;
  unsigned int DataId() const override;
  std::string DeviceType() const override;
  int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_capacity,
                      int& out_length) override;
  void RoundDone() override;
  bool UseControllerDb() override;

  // Slot 10. Ends the exchange in progress; a plain device has none.
  virtual void Reset();
  // Slot 11. Initialises a child device under `parent`: takes the parent's
  // controller and the data id, then runs InitSetting.
  virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& settings);
  // Slot 12. Binds the device to its controller, sets the data id, then runs
  // InitSetting and returns its result.
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                   const Json::Value& settings);
  // Slot 13. 0 when the settings were taken.
  virtual int InitSetting(const Json::Value& settings);
  // Slot 14.
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // Slots 15 and 16: this framework has no child devices of its own.
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int data_id);
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices();
  // Slot 17. Hands a finished record to the host.
  virtual int SendSP(int id, const unsigned char* data, unsigned long length, bool flag);
  // Slots 18 to 22: digital and analogue points of devices that have them. A
  // Modbus data device has none: they answer -1 (not supported).
  virtual int SendDelayData(int point);
  virtual int SendDoData(int point, char value);
  virtual int ReadDi(int point);
  virtual float ReadAi(int point);
  virtual std::string Get_SP_Value(unsigned int index, const std::string& name);

  // Operations that report to the host (through its services).
  void SaveDeviceHistory(const unsigned char* data, unsigned long length);
  void CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                      const float& value, int level);
  void CheckThresholdBool(int level, const std::string& alarm_id, const std::string& alarm_id2,
                          const std::string& name, const std::string& name2, bool active,
                          unsigned short sequence);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);
  void CheckAOReport(const std::string& signal_id, float value);

  // Host side: set before InitSetting. The host keeps a device's controller
  // alive while it calls the device (as it must anyway: the device reports
  // through it), so the device takes no reference to it for a call.
  void SetDataId(unsigned int data_id) { dataId_ = data_id; }
  void SetController(std::weak_ptr<SMDController> controller);
  std::map<std::string, BAOSetting>& ReportSettings() { return reportSettings_; }
  bool DataReady() const { return dataReady_; }
  boost::posix_time::ptime DataTime() const { return dataTime_; }

 protected:
  // The controller's services, or null when the device has no controller or
  // it is gone. Takes no reference (an atomic increment and decrement, which
  // were most of a report's cost at 147 reports a round): see SetController.
  HostServices* Services() const;
  // Local wall-clock time at whole seconds and calendar time, from the host.
  boost::posix_time::ptime LocalTimeNow() const;
  std::time_t CalendarTimeNow() const;

  std::uint32_t dataId_ = 0;
  std::string deviceType_;
  boost::posix_time::ptime dataTime_;  // not-a-date-time until the first round
  bool dataReady_ = false;
  std::vector<rule_value> ruleValues_;
  std::uint8_t batchAlarm_ = 0;
  std::uint16_t alarmSeq_ = 0;
  std::uint8_t useControllerDb_ = 0;  // history goes to the controller's store
  std::map<std::string, BAOSetting> reportSettings_;
  std::map<std::string, int> signalLevels_;
  std::map<std::string, float> signalValues_;

 private:
  std::weak_ptr<SMDController> controller_;
  HostServices* services_ = nullptr;  // controller_'s, which live as long as it
};
