// The console's outputs in a live view: a line for each alarm raised or
// cleared, and in a site run the site summary every few seconds. (A single
// unit's round lines are its session's.)
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runner/outputs/console/site_summary.h"
#include "runner/outputs/output.h"

namespace vedahost {

// "room 2 east: alarm raised: NAME (ID): MESSAGE" on standard output. The
// listener runs on the port thread that reported the alarm; it reads only
// the labels, which do not change once started.
class AlarmLines : public Output {
 public:
  explicit AlarmLines(const OutputSources& sources);
  ~AlarmLines() override { Stop(); }
  [[nodiscard]] std::string Start() override;
  void Stop() override;

 private:
  AlarmService& alarms_;
  std::map<std::uint32_t, std::string> labels_;
  int listener_ = -1;
};

// The site summary line every 5 s, on its own thread.
class SiteSummaryOutput : public Output {
 public:
  explicit SiteSummaryOutput(const OutputSources& sources);
  ~SiteSummaryOutput() override { Stop(); }
  [[nodiscard]] std::string Start() override { return summary_.Start(); }
  bool AfterUnits() const override { return true; }
  void Stop() override { summary_.Stop(); }

 private:
  SiteSummary summary_;
};

}  // namespace vedahost
