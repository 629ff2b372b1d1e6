// The report decision of an analogue signal: dead-band and period tests
// against the signal's report setting.
#pragma once

#include <ctime>

#include "host/smd_vdevice.h"

namespace ao_report {

// True when `value`, at calendar time `now`, is to be reported under
// `setting`: it left the absolute or the percentage dead-band around the last
// reported value, or the period since the last report has passed. All tests
// are strict. The dead-bands are computed in single precision; the period in
// double, which holds calendar seconds exactly (a float near today's time
// only holds multiples of 128 s).
inline bool Due(const SMDVDevice::BAOSetting& setting, float value, std::time_t now) {
  const float last = setting.lastReportValue;
  if (setting.absEnabled && (value > last + setting.absDelta || value < last - setting.absDelta)) {
    return true;
  }
  if (setting.pctEnabled && (value > (setting.pctDelta + 100.0f) * last / 100.0f ||
                             value < (100.0f - setting.pctDelta) * last / 100.0f)) {
    return true;
  }
  return setting.periodEnabled &&
         static_cast<double>(now) > static_cast<double>(setting.lastReportTime) +
                                        60.0 * static_cast<double>(setting.periodMinutes);
}

}  // namespace ao_report
