/*
 * Supplies the default clocks, which a services implementation may override, and lets the
 * controller share ownership of its services so they live at least as long as it.
 */
#include "host/host_services.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/smd_controller.h"

HostServices::~HostServices() = default;

boost::posix_time::ptime HostServices::LocalTime() {
  return boost::posix_time::second_clock::local_time();
}

std::time_t HostServices::CalendarTime() { return std::time(nullptr); }

SMDController::SMDController(std::shared_ptr<HostServices> services)
    : services_(std::move(services)) {}

SMDController::~SMDController() = default;
