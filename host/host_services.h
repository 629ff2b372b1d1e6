// The host's services: the one seam through which a device reaches anything
// outside itself.
//
// Every framework operation that leaves a device (its Modbus requests, record
// hand-over and history, alarm and threshold reports, port control, framework
// commands) and the clock it reads end here. The controller owns one
// implementation: the runner's serves them for real; test fixtures record
// them and inject replies or faults.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/modbus_pdu.h"
#include "host/types.h"

class SMDVDevice;
class SMDSPDevice;
class SPModbus;

class HOST_API HostServices {
 public:
  virtual ~HostServices();

  // A device has issued `request`. The host transmits it and later hands the
  // reply to the device's process(). The device keeps the request as its
  // outstanding one until the reply, an error or a Reset.
  virtual void SubmitRequest(SPModbus& device, const ModbusRequest& request) = 0;

  virtual void SendSP(SMDVDevice& device, int id, const unsigned char* data, unsigned long length,
                      bool flag) = 0;
  virtual void SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                 unsigned long length) = 0;
  virtual void CheckThreshold(SMDVDevice& device, const std::string& signal_id,
                              const std::string& signal_name, float value, int level) = 0;
  virtual void CheckThresholdBool(SMDVDevice& device, int level, const std::string& alarm_id,
                                  const std::string& alarm_id2, const std::string& name,
                                  const std::string& name2, bool active,
                                  unsigned short sequence) = 0;
  virtual bool DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& values) = 0;
  virtual void CheckAOReport(SMDVDevice& device, const std::string& signal_id, float value) = 0;
  virtual int OpenPort(SMDSPDevice& device) = 0;
  // The exchange in progress has ended; a request not yet sent is dropped.
  virtual void Reset(SMDSPDevice& device) = 0;
  // Framework commands that a device passes on.
  virtual int DeviceIoControl(SMDVDevice& device, int code, const void* in, int in_length,
                              void* out, int out_capacity, int& out_length) = 0;

  // Local wall-clock time, whole seconds. May throw std::runtime_error when the
  // local time cannot be determined.
  virtual boost::posix_time::ptime LocalTime();
  // Calendar time, seconds since the Unix epoch.
  virtual std::time_t CalendarTime();
};
