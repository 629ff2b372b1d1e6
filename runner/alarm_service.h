// The host's alarm service: keeps the state of every alarm a device reports
// and turns changes into events. A device reports every alarm every round;
// only a change (raised, cleared) is an event, stored and shown once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "runner/history_store.h"

class AlarmService {
 public:
  using Event = HistoryStore::AlarmEvent;

  // `store` may be null (no history file). `on_event` is called for every
  // event, on the reporting thread.
  AlarmService(HistoryStore* store, std::function<void(const Event&)> on_event);

  // Takes the alarms that the history file holds as active, so that a restart
  // neither raises them again nor forgets to clear them.
  void RestoreActive();

  // One report. A first report of an alarm that is not active is no event.
  void Report(std::uint32_t data_id, const std::string& alarm_id, const std::string& name,
              bool active, std::int64_t now);

  std::size_t ActiveCount(std::uint32_t data_id) const;
  // The last failure to store an event, cleared when read.
  std::string TakeError();

 private:
  using Key = std::tuple<std::uint32_t, std::string, std::string>;

  HistoryStore* store_;
  std::function<void(const Event&)> on_event_;
  mutable std::mutex mutex_;
  std::map<Key, bool> active_;
  std::string error_;
};
