// The host's view of a device: the first ten virtual slots of every device.
#pragma once

#include <string>

#include "host/host_api.h"

class HOST_API VDeviceInterface {
 public:
  // Slot 0. A single variable of the device; throws std::out_of_range when it
  // cannot be served.
  virtual std::string Get_Value(unsigned int index, const std::string& name) const = 0;
  // Slot 1. A stored record image handed back by the host.
  virtual int LoadFromCache(const std::string& data) = 0;
  // Slot 2. Returns 1 when the image was taken over, 0 otherwise.
  virtual int LoadFromCache(const unsigned char* data, int length) = 0;
  // Slot 3.
  virtual unsigned int DataId() const = 0;
  // Slot 4.
  virtual std::string DeviceType() const = 0;
  // Slot 5. A command from the host: 0 success, -1 failure or buffer too
  // small (needed size in out_length), otherwise the framework's result.
  virtual int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_capacity,
                              int& out_length) = 0;
  // Slot 6. A round of data is complete.
  virtual void RoundDone() = 0;
  // Slot 7.
  virtual bool UseControllerDb() = 0;
  // Slots 8 and 9.
  virtual ~VDeviceInterface();
};
