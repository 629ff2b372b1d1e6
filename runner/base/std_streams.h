// Where vedahost's lines go.
//
// Standard output carries the runner's own output only (the live view, or
// JSON lines): RunnerOutput() is that stream. The driver writes its
// diagnostic lines ("rvSize is 0", "vedadud::DeviceIoControl 801", ...) to
// std::cout; while an OutputRouting is installed, each of those lines goes
// to standard error unchanged (in a site run after the unit's label and
// ": "), is dropped when quiet, and with a trace also becomes a trace line
// {"log": LINE} in call order. Standard error is written whole lines at a
// time, so lines of several port threads never mix.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "runner/base/unit_label.h"

namespace vedahost {

class Trace;

// The runner's standard output: whole lines, safe to share between threads.
std::ostream& RunnerOutput();

class OutputRouting {
 public:
  // Takes over std::cout (the driver's lines) and std::cerr (whole lines).
  OutputRouting();
  // Puts both streams' buffers back.
  ~OutputRouting();
  OutputRouting(const OutputRouting&) = delete;
  OutputRouting& operator=(const OutputRouting&) = delete;

  // Set before the units start; not changed while port threads run.
  static void SetQuiet(bool quiet);
  // In a site run the driver's lines on standard error carry the unit's label.
  static void SetSite(bool site);
};

// While alive, the driver's lines also go to `trace` (null: nowhere). Lives
// shorter than the trace and longer than the devices.
class DriverLinesToTrace {
 public:
  explicit DriverLinesToTrace(Trace* trace);
  ~DriverLinesToTrace();
  DriverLinesToTrace(const DriverLinesToTrace&) = delete;
  DriverLinesToTrace& operator=(const DriverLinesToTrace&) = delete;
};

// While alive, the driver's lines written by the calling thread do not reach
// standard error (they still reach the trace): for the exports the runner
// makes for itself, whose "vedadud::DeviceIoControl 801" nobody asked for.
class DriverLinesUnshown {
 public:
  DriverLinesUnshown();
  ~DriverLinesUnshown();
  DriverLinesUnshown(const DriverLinesUnshown&) = delete;
  DriverLinesUnshown& operator=(const DriverLinesUnshown&) = delete;

 private:
  bool previous_;
};

// Marks the calling thread as doing one unit's work for the scope's
// lifetime: the driver's lines written meanwhile are that unit's. Scopes
// nest; the innermost one counts.
class UnitLogScope {
 public:
  explicit UnitLogScope(const UnitTag& unit);  // outlives the scope
  ~UnitLogScope();
  UnitLogScope(const UnitLogScope&) = delete;
  UnitLogScope& operator=(const UnitLogScope&) = delete;

 private:
  const UnitTag* previous_;
};

// What the two scopes above have set on the calling thread. An event loop
// that runs several units' tasks on one thread takes it from a task that
// yields (leaving the thread with none) and puts it back when the task goes
// on, so that each task's lines stay its own unit's.
struct DriverLineContext {
  const UnitTag* unit = nullptr;
  bool unshown = false;
};
DriverLineContext TakeDriverLineContext();
void PutDriverLineContext(const DriverLineContext& context);

}  // namespace vedahost
