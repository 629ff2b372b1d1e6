// The site controller: owns the host's services for the devices it runs.
#pragma once

#include <memory>

#include "host/host_api.h"
#include "host/host_services.h"

class HOST_API SMDController {
 public:
  explicit SMDController(std::shared_ptr<HostServices> services);
  virtual ~SMDController();

  HostServices& Services() const { return *services_; }

 private:
  std::shared_ptr<HostServices> services_;
};
