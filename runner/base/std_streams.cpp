/*
 * Replaces the buffers of std::cout and std::cerr with LineBuffers and decides where each finished
 * std::cout line goes. Text collects per thread until its '\n'; RouteDriverLine then reads
 * g_routing, which holds for the whole process, and the writing thread's t_unit and t_unshown,
 * which the scope objects set. Both streams end in the one StandardError sink, while RunnerOutput
 * has its own path to standard output.
 */
#include "runner/base/std_streams.h"

#include <unistd.h>

#include <iostream>
#include <memory>

#include "runner/base/journal_priority.h"
#include "runner/base/line_output.h"
#include "runner/base/trace.h"

namespace vedahost {

namespace {

FdLineSink& StandardOutput() {
  static FdLineSink sink(STDOUT_FILENO);
  return sink;
}

// Its lines carry their priority when the journal reads them.
JournalLineSink& StandardError() {
  static JournalLineSink sink(STDERR_FILENO);
  return sink;
}

// The unit whose work this thread is doing, or null.
thread_local const UnitTag* t_unit = nullptr;
thread_local bool t_unshown = false;

struct Routing {
  bool quiet = false;
  bool site = false;
  Trace* trace = nullptr;
};
Routing g_routing;

// One line the driver wrote to std::cout.
void RouteDriverLine(const std::string& line) {
  const UnitTag* unit = t_unit;
  if (g_routing.trace != nullptr) {
    // A LineBuffer line ends in '\n', so the last character can be cut. This comes before the
    // quiet check, so the trace also gets lines kept from standard error; unit 0 marks a thread
    // without a tag.
    g_routing.trace->Log(line.substr(0, line.size() - 1), unit != nullptr ? unit->data_id : 0);
  }
  if (g_routing.quiet || t_unshown) return;
  if (g_routing.site && unit != nullptr) {
    StandardError().Write(unit->label + ": " + line);
  } else {
    StandardError().Write(line);
  }
}

// Whether a driver line written now would reach anyone: the trace, or
// standard error.
bool DriverLineWanted() { return g_routing.trace != nullptr || !(g_routing.quiet || t_unshown); }

struct Installed {
  LineBuffer driver_lines{RouteDriverLine, DriverLineWanted};
  LineBuffer error_lines{[](const std::string& line) { StandardError().Write(line); }};
  std::streambuf* old_cout = nullptr;
  std::streambuf* old_cerr = nullptr;
};
std::unique_ptr<Installed> g_installed;

}  // namespace

std::ostream& RunnerOutput() {
  // Declared before the stream that points to it, so that it is destroyed after it.
  static LineBuffer buffer([](const std::string& line) { StandardOutput().Write(line); });
  static std::ostream stream(&buffer);
  return stream;
}

OutputRouting::OutputRouting() {
  // What went to the standard streams before goes out first.
  std::cout.flush();
  std::cerr.flush();
  g_installed = std::make_unique<Installed>();
  g_installed->old_cout = std::cout.rdbuf(&g_installed->driver_lines);
  g_installed->old_cerr = std::cerr.rdbuf(&g_installed->error_lines);
}

OutputRouting::~OutputRouting() {
  std::cout.rdbuf(g_installed->old_cout);
  std::cerr.rdbuf(g_installed->old_cerr);
  // Only once both streams have let go of these buffers. Destroying them hands unfinished lines to
  // RouteDriverLine, which reads g_routing, so that is reset afterwards.
  g_installed.reset();
  g_routing = Routing{};
}

void OutputRouting::SetQuiet(bool quiet) { g_routing.quiet = quiet; }
void OutputRouting::SetSite(bool site) { g_routing.site = site; }

DriverLinesToTrace::DriverLinesToTrace(Trace* trace) { g_routing.trace = trace; }
DriverLinesToTrace::~DriverLinesToTrace() { g_routing.trace = nullptr; }

DriverLinesUnshown::DriverLinesUnshown() : previous_(t_unshown) { t_unshown = true; }
DriverLinesUnshown::~DriverLinesUnshown() { t_unshown = previous_; }

UnitLogScope::UnitLogScope(const UnitTag& unit) : previous_(t_unit) { t_unit = &unit; }

UnitLogScope::~UnitLogScope() { t_unit = previous_; }

DriverLineContext TakeDriverLineContext() {
  // Copied before the clearing below, so the next task on this thread starts without a unit.
  const DriverLineContext context{t_unit, t_unshown};
  t_unit = nullptr;
  t_unshown = false;
  return context;
}

void PutDriverLineContext(const DriverLineContext& context) {
  t_unit = context.unit;
  t_unshown = context.unshown;
}

}  // namespace vedahost
