// The plug-in's factory: one vedadud per configured unit.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

class vedadudProvider : public SMDSPDeviceProvider {
 public:
  ~vedadudProvider() override;
  // A new, independent device; the caller owns it.
  SMDSPDevice* create() const override;
};

// The plug-in's entry point, exported under its plain name: the one factory.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
