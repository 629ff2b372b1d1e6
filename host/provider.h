// Device factories that a plug-in hands to the host.
#pragma once

#include "host/host_api.h"
#include "host/smd_spdevice.h"

class HOST_API Provider {
 public:
  virtual ~Provider();
  // A new, independent device. The caller owns it and deletes it through its
  // virtual destructor.
  virtual VDeviceInterface* create() const = 0;
};

class HOST_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override;
  SMDSPDevice* create() const override = 0;
};
