// The host's alarm service: keeps the state of every alarm a device reports
// and turns changes into events. A device reports every alarm every round;
// only a change (raised, cleared) is an event, stored and shown once.
//
// An alarm is known by its identity, which stays the same while its value
// moves: a unit's bit alarm by (data id, alarm id, name), a threshold alarm
// by (data id, alarm id, signal name), the runner's own communication alarm
// by (data id, kCommunicationId, kCommunicationName). A threshold report's
// value text and message are the event's details.
//
// Each unit's alarms have their own lock, so the port threads of different
// units never wait for one another; an event is handed to the history
// store's queue (no file I/O) before the lock is let go, so it is never lost
// behind a state that already changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/store/history_store.h"

namespace vedahost {

class AlarmService {
 public:
  using Event = HistoryStore::AlarmEvent;
  using Listener = std::function<void(const Event&)>;

  // The runner's own alarm of a unit that does not answer.
  static constexpr const char* kCommunicationId = "vedahost.comm";
  static constexpr const char* kCommunicationName = "communication lost";

  // `store` may be null (no history file). `on_event`, if given, is the
  // first listener.
  explicit AlarmService(HistoryStore* store, Listener on_event = {});

  // Called for each event, on the reporting thread, after the event is
  // queued for the store; must be quick. Listeners are best added before
  // the units start. Returns the listener's id for RemoveListener.
  int AddListener(Listener listener) EXCLUDES(listeners_mutex_);
  // The listener is called no more for events reported after this returns
  // (a call already under way on another thread is not waited for: remove
  // listeners once the port threads have ended).
  void RemoveListener(int id) EXCLUDES(listeners_mutex_);

  // Takes the alarms that the history file holds as active, so that a restart
  // neither raises them again nor forgets to clear them. Returns an empty
  // text or why the file could not be read.
  [[nodiscard]] std::string RestoreActive();

  // A bit alarm's report. A first report of an alarm that is not active is
  // no event.
  void Report(std::uint32_t data_id, const std::string& alarm_id, const std::string& name,
              bool active, std::int64_t now);
  // A threshold rule's report: `value` and `message` are its details. They
  // go with the raised and the cleared event; while the alarm stays active,
  // Active() shows the latest of them.
  void ReportThreshold(std::uint32_t data_id, const std::string& alarm_id,
                       const std::string& signal_name, const std::string& value,
                       const std::string& message, bool active, std::int64_t now);
  // The runner's own communication alarm of a unit (runner = true), with
  // `detail` as its message.
  void ReportCommunication(std::uint32_t data_id, bool active, std::int64_t now,
                           const std::string& detail);

  // Alarms active now (of one unit, or of all), with details, each with the
  // time it was raised; by data id, then by that time.
  std::vector<Event> Active(std::optional<std::uint32_t> data_id) const;
  // Active alarms of a unit, the runner's own included. O(1).
  std::size_t ActiveCount(std::uint32_t data_id) const;

 private:
  struct Details {
    std::string value;
    std::string message;
  };
  struct State {
    bool active = false;
    bool runner = false;
    std::int64_t since = 0;
    std::unique_ptr<Details> details;  // null for alarms without details
  };
  using Key = std::pair<std::string, std::string>;  // alarm id, name
  using KeyView = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    std::size_t operator()(const KeyView& key) const {
      const std::hash<std::string_view> hash;
      return hash(key.first) * 31 + hash(key.second);
    }
  };
  // Every alarm identity (alarm id, name) the service has seen, shared by
  // all its units: the units of one plug-in report the same alarms, so their
  // texts are kept once and a unit's state names an alarm by its index here.
  // Thread-safe; indexes and the texts they give stay valid for the life of
  // the table.
  class KeyTable {
   public:
    explicit KeyTable(std::uint64_t serial) : serial_(serial) {}
    // The index of (alarm_id, name), added at its first sight. Each thread
    // keeps the indexes it has looked up, so a report takes no shared lock.
    std::uint32_t IndexOf(const std::string& alarm_id, const std::string& name) EXCLUDES(mutex_);
    const Key& At(std::uint32_t index) const EXCLUDES(mutex_);

   private:
    const std::uint64_t serial_;  // tells this table from others in the threads' memory
    mutable SharedMutex mutex_;
    std::deque<Key> keys_ GUARDED_BY(mutex_);  // a deque: the texts never move
    std::unordered_map<KeyView, std::uint32_t, KeyHash> index_ GUARDED_BY(mutex_);
  };
  struct Unit {
    mutable Mutex mutex;
    // Only the alarms active now, by their index in the key table: a quiet
    // alarm needs no state (its first report, quiet, is no event either).
    std::unordered_map<std::uint32_t, State> active_alarms GUARDED_BY(mutex);
    std::atomic<std::size_t> active{0};
  };

  // One report; builds an event only for a change.
  void Apply(std::uint32_t data_id, const std::string& alarm_id, const std::string& name,
             bool active, std::int64_t now, const std::string& value, const std::string& message,
             bool runner) EXCLUDES(units_mutex_, listeners_mutex_);
  // The unit's state, made on its first report. Each thread remembers the
  // last unit it asked for, so a port thread's reports take no shared lock.
  Unit& UnitOf(std::uint32_t data_id) EXCLUDES(units_mutex_);
  const Unit* FindUnit(std::uint32_t data_id) const EXCLUDES(units_mutex_);

  HistoryStore* store_;
  const std::uint64_t serial_;  // tells this service from others in the threads' memory
  KeyTable keys_;
  mutable SharedMutex units_mutex_;  // only the map of units, not their alarms
  std::unordered_map<std::uint32_t, std::unique_ptr<Unit>> units_ GUARDED_BY(units_mutex_);
  Mutex listeners_mutex_;
  std::shared_ptr<const std::vector<std::pair<int, Listener>>> listeners_
      GUARDED_BY(listeners_mutex_);
  int next_listener_id_ GUARDED_BY(listeners_mutex_) = 0;
};

}  // namespace vedahost
