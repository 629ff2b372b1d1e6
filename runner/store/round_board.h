// The runner's copy of each unit's last completed round, and of its link's
// state: what the outputs (the live view, the web page, the MQTT publisher)
// read, so that none of them ever touches a device or a port thread's state.
//
// Each unit's port thread publishes after every round; a publication replaces
// the unit's view as a whole (copy on write), so a reader's snapshot is
// immutable and always belongs to one round. Readers and the publishing
// thread share only a per-unit lock held for a pointer swap.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner/base/mutex.h"

namespace vedahost {

struct UnitView {
  // Who the unit is; fixed for the run.
  std::uint32_t data_id = 0;
  std::string name;  // from the site file; empty when none was given
  int unit = 1;      // Modbus unit id
  std::string link;  // "tcp://HOST:PORT" or "rtu://DEVICE"
  double interval = 1.0;

  // The last completed round. The document is taken only while an output
  // asks for documents (RoundBoard::WantDocuments); until then it is null.
  // It is the one a person reads, kept once: a copy of the device's own
  // document with each real at its signal's precision (the device room's
  // ShownDocument, which also makes the device's export of it again).
  std::shared_ptr<const Json::Value> document;
  std::int64_t completed_at = 0;  // calendar seconds; 0: no round yet
  double round_seconds = 0;       // how long that round took
  std::uint64_t rounds_completed = 0;
  // Every completed round's duration: counts per bucket (upper bounds in
  // seconds below, the last bucket unbounded) and their sum.
  static constexpr std::array<double, 10> kDurationBounds = {0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,  1,     2.5,  5,   10};
  std::array<std::uint64_t, kDurationBounds.size() + 1> round_duration_counts{};
  double round_seconds_sum = 0;

  // Failed rounds by kind ("unreachable", "no reply", "bad reply", ...).
  std::map<std::string, std::uint64_t> rounds_failed;
  bool failing = false;            // the last round failed
  std::int64_t failing_since = 0;  // calendar seconds of the first failure in a row
  std::string last_error;
  bool communication_alarm = false;

  // Whether rounds are completing, whatever keeps them from it (failures,
  // rounds that never end, commands, a port busy with other units): from
  // when the unit's rounds are watched (its start, calendar seconds; 0 before)
  // and how long without a completed round is too long (the communication
  // alarm's delay, seconds).
  std::int64_t watched_since = 0;
  double overdue_after = 0;
  // The calendar second of the last completed round, or of the start while
  // there was none; 0 before the start.
  std::int64_t LastCompletedOrStart() const {
    return completed_at != 0 ? completed_at : watched_since;
  }
  // True when, at calendar second `now`, no round has completed for longer
  // than `overdue_after`: the unit is not being polled, whatever its link
  // state says. A reader's own clock decides, so a port thread that is stuck
  // shows too.
  bool RoundsOverdue(std::int64_t now) const {
    return watched_since != 0 && static_cast<double>(now - LastCompletedOrStart()) > overdue_after;
  }

  std::uint64_t sequence = 0;  // grows with every publication

  // The name an operator knows the unit by: its name, or "data id N".
  std::string Label() const;
};

class RoundBoard {
 public:
  using View = std::shared_ptr<const UnitView>;

  // Before the port threads start: one call per unit of the run.
  void Register(const UnitView& unit);

  // Outputs that need each round's document call this before the port
  // threads start; without it no document is taken.
  void WantDocuments() { documents_wanted_ = true; }
  bool DocumentsWanted() const { return documents_wanted_; }

  // The port thread, after a completed round. `document` may be null when no
  // output wants documents.
  void PublishCompleted(std::uint32_t data_id, std::shared_ptr<const Json::Value> document,
                        std::int64_t completed_at, double round_seconds);
  // The port thread, after a failed round.
  void PublishFailed(std::uint32_t data_id, const std::string& kind, const std::string& error,
                     std::int64_t now);
  void PublishCommunicationAlarm(std::uint32_t data_id, bool active);
  // When the unit starts: rounds are watched from `since` (calendar seconds)
  // and overdue after `overdue_after` seconds without a completed one.
  void PublishWatched(std::uint32_t data_id, std::int64_t since, double overdue_after);

  // Null for a data id that is not in the run.
  View Get(std::uint32_t data_id) const;
  // Every unit, in the order they were registered.
  std::vector<View> All() const;

 private:
  struct Slot {
    explicit Slot(View first) : view(std::move(first)) {}  // before any thread reads it
    mutable Mutex mutex;
    View view GUARDED_BY(mutex);
  };
  template <typename Change>
  void Update(std::uint32_t data_id, Change change);

  // Filled before the threads start, then only read: no lock for the map.
  std::map<std::uint32_t, std::unique_ptr<Slot>> slots_;
  std::vector<std::uint32_t> order_;
  bool documents_wanted_ = false;
};

}  // namespace vedahost
