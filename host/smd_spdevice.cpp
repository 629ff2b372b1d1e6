/*
 * Tracks one exchange at a time through a flag and a start time. RefreshStatus raises the flag,
 * Reset or a new Init lowers it, and IsStalled measures the time since the start. Parsing replies
 * is left to derived classes: here process refuses them.
 */
#include "host/smd_spdevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "host/host_services.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() {
  // Lowered before the host is told, and also when there is no host to tell.
  processing_ = false;
  if (HostServices* services = Services()) services->Reset(*this);
}

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& settings) {
  // Cleared directly, not through Reset, which would also notify the host of a controller bound
  // earlier.
  processing_ = false;
  return SMDVDevice::Init(std::move(controller), data_id, settings);
}

int SMDSPDevice::RefreshStatus() {
  processing_ = true;
  // The start only serves the stall check: a clock that cannot be read
  // leaves it unknown (never stalled) rather than stopping the round.
  try {
    exchangeStart_ = LocalTimeNow();
  } catch (const std::runtime_error&) {
    exchangeStart_ = boost::posix_time::ptime();
  }
  return 1;
}

int SMDSPDevice::process(unsigned char*, unsigned long) { return -1; }

bool SMDSPDevice::IsProcessing() { return processing_; }

bool SMDSPDevice::IsStalled() {
  if (!processing_ || exchangeStart_.is_special()) return false;
  try {
    // Exactly 60 seconds is not yet a stall; 61 is.
    return LocalTimeNow() - exchangeStart_ > boost::posix_time::seconds(60);
  } catch (const std::runtime_error&) {
    return false;  // cannot tell without a clock
  }
}

int SMDSPDevice::SendData(const unsigned char*, unsigned long) { return -1; }

int SMDSPDevice::SendParityData(const unsigned char*, unsigned long, EnumParity) { return -1; }

int SMDSPDevice::OpenPort() {
  HostServices* services = Services();
  return services != nullptr ? services->OpenPort(*this) : -1;
}

int SMDSPDevice::ClosePort() { return 0; }
