/*
 * Turns repeated alarm reports into events on change. The Report methods fill an Event and pass it
 * to Apply, which compares it with the state kept per data id, alarm id and name, then stores a
 * change and tells the listeners. units_mutex_ guards the map of units, each unit's own mutex
 * guards its alarms, and listeners_mutex_ guards the listener list. RestoreActive fills the same
 * state from the store without raising events, so it belongs before the first report.
 */
#include "runner/alarm_service.h"

#include <algorithm>
#include <tuple>

AlarmService::AlarmService(HistoryStore* store, Listener on_event)
    : store_(store), listeners_(std::make_shared<const std::vector<Listener>>()) {
  // An empty std::function would throw when Apply calls it, so it is not added.
  if (on_event) AddListener(std::move(on_event));
}

void AlarmService::AddListener(Listener listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  // The list is copied and replaced, never changed in place: Apply may be walking the old one
  // without a lock. A listener added meanwhile hears later events.
  auto next = std::make_shared<std::vector<Listener>>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

AlarmService::Unit& AlarmService::UnitOf(std::uint32_t data_id) {
  {
    std::shared_lock<std::shared_mutex> lock(units_mutex_);
    auto it = units_.find(data_id);
    if (it != units_.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> lock(units_mutex_);
  // Another thread may have added the unit between the two locks, so the lookup is repeated and a
  // unit is made only for an empty entry. The returned reference outlives the lock because the map
  // holds units by pointer.
  auto& unit = units_[data_id];
  if (!unit) unit = std::make_unique<Unit>();
  return *unit;
}

const AlarmService::Unit* AlarmService::FindUnit(std::uint32_t data_id) const {
  std::shared_lock<std::shared_mutex> lock(units_mutex_);
  auto it = units_.find(data_id);
  return it == units_.end() ? nullptr : it->second.get();
}

std::string AlarmService::RestoreActive() {
  if (store_ == nullptr) return {};
  std::string error;
  for (const Event& e : store_->ActiveAlarms(&error)) {
    Unit& unit = UnitOf(e.data_id);
    std::lock_guard<std::mutex> lock(unit.mutex);
    State& state = unit.alarms[Key{e.alarm_id, e.name}];
    // Counted only when not active yet, so an alarm restored twice counts once.
    if (!state.active) unit.active.fetch_add(1, std::memory_order_relaxed);
    state.active = true;
    state.runner = e.runner;
    state.since = e.at;
    if (!e.value.empty() || !e.message.empty()) {
      state.details = std::make_unique<Details>(Details{e.value, e.message});
    }
  }
  return error;
}

void AlarmService::Report(std::uint32_t data_id, const std::string& alarm_id,
                          const std::string& name, bool active, std::int64_t now) {
  Event event;
  event.data_id = data_id;
  event.alarm_id = alarm_id;
  event.name = name;
  event.active = active;
  event.at = now;
  Apply(event);
}

void AlarmService::ReportThreshold(std::uint32_t data_id, const std::string& alarm_id,
                                   const std::string& signal_name, const std::string& value,
                                   const std::string& message, bool active, std::int64_t now) {
  Event event;
  event.data_id = data_id;
  event.alarm_id = alarm_id;
  event.name = signal_name;
  event.active = active;
  event.at = now;
  event.value = value;
  event.message = message;
  Apply(event);
}

void AlarmService::ReportCommunication(std::uint32_t data_id, bool active, std::int64_t now,
                                       const std::string& detail) {
  Event event;
  event.data_id = data_id;
  // The fixed id and name give each data id a single communication alarm, whatever the detail
  // says.
  event.alarm_id = kCommunicationId;
  event.name = kCommunicationName;
  event.active = active;
  event.at = now;
  event.message = detail;
  event.runner = true;
  Apply(event);
}

void AlarmService::Apply(const Event& event) {
  Unit& unit = UnitOf(event.data_id);
  const bool has_details = !event.value.empty() || !event.message.empty();
  {
    std::lock_guard<std::mutex> lock(unit.mutex);
    auto [it, first] = unit.alarms.try_emplace(Key{event.alarm_id, event.name});
    State& state = it->second;
    // A first report counts as a change only when active. Reports of inactive, active, active,
    // inactive therefore make two events: the raise at the second and the clear at the fourth.
    const bool changed = first ? event.active : state.active != event.active;
    if (!changed) {
      // No event; an active alarm shows its latest details.
      if (state.active && has_details) {
        // The new text replaces the old in memory only; `since` keeps the time of the raise.
        if (!state.details) state.details = std::make_unique<Details>();
        state.details->value = event.value;
        state.details->message = event.message;
      }
      return;
    }
    state.active = event.active;
    state.runner = event.runner;
    state.since = event.at;
    if (has_details) {
      state.details = std::make_unique<Details>(Details{event.value, event.message});
    } else {
      // Without this, a change that brings no details would keep the text of the previous state.
      state.details.reset();
    }
    if (event.active) {
      unit.active.fetch_add(1, std::memory_order_relaxed);
    } else {
      unit.active.fetch_sub(1, std::memory_order_relaxed);
    }
    // Queued under the unit's lock, so the unit's events reach the file in
    // the order of its state changes.
    if (store_ != nullptr) store_->SaveAlarmEvent(event);
  }
  std::shared_ptr<const std::vector<Listener>> listeners;
  {
    // Only the pointer is copied under the lock. The listeners run with no lock of this service
    // held, so they may call back into it.
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const Listener& listener : *listeners) listener(event);
}

std::vector<AlarmService::Event> AlarmService::Active(std::optional<std::uint32_t> data_id) const {
  std::vector<std::pair<std::uint32_t, const Unit*>> units;
  {
    // The map's lock is released before any unit's is taken, so a busy unit does not hold up
    // others. The units are read one after another, not at a single instant.
    std::shared_lock<std::shared_mutex> lock(units_mutex_);
    for (const auto& [id, unit] : units_) {
      if (!data_id || *data_id == id) units.emplace_back(id, unit.get());
    }
  }
  std::vector<Event> out;
  for (const auto& [id, unit] : units) {  // units are never removed: the pointers stay valid
    std::lock_guard<std::mutex> lock(unit->mutex);
    for (const auto& [key, state] : unit->alarms) {
      if (!state.active) continue;
      Event e;
      e.data_id = id;
      e.alarm_id = key.first;
      e.name = key.second;
      e.active = true;
      e.at = state.since;
      e.runner = state.runner;
      if (state.details) {
        e.value = state.details->value;
        e.message = state.details->message;
      }
      out.push_back(std::move(e));
    }
  }
  // Oldest first within a data id; alarm id and name settle equal times, so the order is
  // repeatable.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return std::tie(a.data_id, a.at, a.alarm_id, a.name) <
           std::tie(b.data_id, b.at, b.alarm_id, b.name);
  });
  return out;
}

std::size_t AlarmService::ActiveCount(std::uint32_t data_id) const {
  const Unit* unit = FindUnit(data_id);
  // Read without the unit's mutex, so a count is cheap and takes no part in ordering other data.
  return unit == nullptr ? 0 : unit->active.load(std::memory_order_relaxed);
}
