/*
 * Compares each alarm report with the unit's set of active alarms and makes an event only when the
 * two differ. The three Report methods feed Apply, which finds the unit, looks up the alarm's
 * index, changes the state under the unit's lock, queues the event for the store and then calls
 * the listeners with no lock held. Per-thread memories of the last unit and of known alarm indexes
 * spare repeated reports the shared locks. RestoreActive fills the same state from the store and
 * belongs before the first report.
 */
#include "runner/store/alarm_service.h"

#include <algorithm>
#include <tuple>

namespace vedahost {

namespace {

// Incremented before use, so the first service gets 1 and the 0 in a fresh thread's memory matches
// no service.
std::atomic<std::uint64_t> g_services{0};

// The unit a thread asked for last, of which service.
struct LastUnit {
  // The serial is compared, not the service's address: a new service could be built where a
  // destroyed one stood, and the remembered pointer would then dangle.
  std::uint64_t service = 0;
  std::uint32_t data_id = 0;
  // Untyped because AlarmService::Unit is private and cannot be named here; UnitOf casts it back.
  void* unit = nullptr;
};
thread_local LastUnit t_last;

const std::string kNoText;

}  // namespace

// The listener list starts as an empty list, not a null pointer, because Apply and AddListener
// dereference it unchecked.
AlarmService::AlarmService(HistoryStore* store, Listener on_event)
    : store_(store),
      serial_(++g_services),
      keys_(serial_),
      listeners_(std::make_shared<const std::vector<std::pair<int, Listener>>>()) {
  if (on_event) AddListener(std::move(on_event));
}

// Copies the list, extends the copy and swaps it in. A published list is never changed, so Apply
// can walk the one it took without holding the lock.
int AlarmService::AddListener(Listener listener) {
  MutexLock lock(listeners_mutex_);
  auto next = std::make_shared<std::vector<std::pair<int, Listener>>>(*listeners_);
  const int id = next_listener_id_++;
  next->emplace_back(id, std::move(listener));
  listeners_ = std::move(next);
  return id;
}

// An unknown id removes nothing. Ids come from a counter that is not wound back, so an old id
// cannot hit a later listener.
void AlarmService::RemoveListener(int id) {
  MutexLock lock(listeners_mutex_);
  auto next = std::make_shared<std::vector<std::pair<int, Listener>>>(*listeners_);
  next->erase(std::remove_if(next->begin(), next->end(),
                             [id](const auto& entry) { return entry.first == id; }),
              next->end());
  listeners_ = std::move(next);
}

// Tries this thread's last unit, then the map under a shared lock, and takes the exclusive lock
// only to add a unit.
AlarmService::Unit& AlarmService::UnitOf(std::uint32_t data_id) {
  // Units are never removed, so a remembered one stays valid.
  if (t_last.service == serial_ && t_last.data_id == data_id) {
    return *static_cast<Unit*>(t_last.unit);
  }
  Unit* found = nullptr;
  {
    ReaderLock lock(units_mutex_);
    auto it = units_.find(data_id);
    if (it != units_.end()) found = it->second.get();
  }
  if (found == nullptr) {
    WriterLock lock(units_mutex_);
    // Another thread may have added the unit between the two locks, so it is made only if the
    // entry is still empty.
    auto& unit = units_[data_id];
    if (!unit) unit = std::make_unique<Unit>();
    found = unit.get();
  }
  t_last = LastUnit{serial_, data_id, found};
  return *found;
}

// Unlike UnitOf it adds nothing, so asking about an unknown id leaves the map as it was.
const AlarmService::Unit* AlarmService::FindUnit(std::uint32_t data_id) const {
  ReaderLock lock(units_mutex_);
  auto it = units_.find(data_id);
  return it == units_.end() ? nullptr : it->second.get();
}

// Calls no listener and stores nothing, since these alarms were raised before. It must come before
// the reports: Apply drops a quiet report while the unit's count is 0, so a clearing that came
// first would be missed.
std::string AlarmService::RestoreActive() {
  if (store_ == nullptr) return {};
  std::string error;
  for (const Event& e : store_->ActiveAlarms(&error)) {
    Unit& unit = UnitOf(e.data_id);
    const std::uint32_t key = keys_.IndexOf(e.alarm_id, e.name);
    MutexLock lock(unit.mutex);
    // Two stored alarms with the same identity share one state and are counted once; the later
    // one's time wins.
    auto [it, added] = unit.active_alarms.try_emplace(key);
    if (added) unit.active.fetch_add(1, std::memory_order_relaxed);
    State& state = it->second;
    state.active = true;
    state.runner = e.runner;
    state.since = e.at;
    if (!e.value.empty() || !e.message.empty()) {
      state.details = std::make_unique<Details>(Details{e.value, e.message});
    }
  }
  return error;
}

std::uint32_t AlarmService::KeyTable::IndexOf(const std::string& alarm_id,
                                              const std::string& name) {
  struct Known {
    std::uint64_t table = 0;
    std::unordered_map<KeyView, std::uint32_t, KeyHash> ids;  // views into the table's texts
  };
  thread_local Known known;
  // A thread has one memory for all tables. Its views point into the texts of the table it last
  // used, so it is emptied before any lookup in another one.
  if (known.table != serial_) {
    known.ids.clear();
    known.table = serial_;
  }
  const KeyView key(alarm_id, name);
  if (auto it = known.ids.find(key); it != known.ids.end()) return it->second;
  std::unordered_map<KeyView, std::uint32_t, KeyHash>::const_iterator found;
  {
    ReaderLock lock(mutex_);
    found = index_.find(key);
    if (found != index_.end()) {
      // Remembers the table's own view, not `key`, which points into the caller's strings and
      // would dangle after the call.
      known.ids.emplace(found->first, found->second);
      return found->second;
    }
  }
  WriterLock lock(mutex_);
  // Looked up again because another thread may have added the key after the shared lock was
  // released; a second entry would give one alarm two indexes.
  found = index_.find(key);
  if (found == index_.end()) {
    // The text is stored first and the index entry views that stored copy. Indexes count up from
    // 0, so the third key gets 2.
    const Key& kept = keys_.emplace_back(alarm_id, name);
    found =
        index_
            .emplace(KeyView(kept.first, kept.second), static_cast<std::uint32_t>(keys_.size() - 1))
            .first;
  }
  known.ids.emplace(found->first, found->second);
  return found->second;
}

// `index` must come from IndexOf of this table, as it is not checked. The reference may be used
// after the lock is released because keys are neither changed nor removed.
const AlarmService::Key& AlarmService::KeyTable::At(std::uint32_t index) const {
  // The deque's own map may grow under a writer; its elements never move.
  ReaderLock lock(mutex_);
  return keys_[index];
}

void AlarmService::Report(std::uint32_t data_id, const std::string& alarm_id,
                          const std::string& name, bool active, std::int64_t now) {
  Apply(data_id, alarm_id, name, active, now, kNoText, kNoText, false);
}

void AlarmService::ReportThreshold(std::uint32_t data_id, const std::string& alarm_id,
                                   const std::string& signal_name, const std::string& value,
                                   const std::string& message, bool active, std::int64_t now) {
  Apply(data_id, alarm_id, signal_name, active, now, value, message, false);
}

// The strings are static so that a report does not build them anew.
void AlarmService::ReportCommunication(std::uint32_t data_id, bool active, std::int64_t now,
                                       const std::string& detail) {
  static const std::string id = kCommunicationId;
  static const std::string name = kCommunicationName;
  Apply(data_id, id, name, active, now, kNoText, detail, true);
}

// An alarm reported active, active, quiet, quiet gives two events: raised at the first report and
// cleared at the third.
void AlarmService::Apply(std::uint32_t data_id, const std::string& alarm_id,
                         const std::string& name, bool active, std::int64_t now,
                         const std::string& value, const std::string& message, bool runner) {
  Unit& unit = UnitOf(data_id);
  // A quiet report for a unit with no alarm active is no event, and needs
  // neither the alarm's key nor the unit's lock: most reports of mode 0's
  // 147 a round. A unit's reports come from one thread at a time (its port
  // task), which alone changes its count of active alarms after start.
  if (!active && unit.active.load(std::memory_order_relaxed) == 0) return;
  const std::uint32_t key = keys_.IndexOf(alarm_id, name);
  const bool has_details = !value.empty() || !message.empty();
  Event event;
  {
    MutexLock lock(unit.mutex);
    auto it = unit.active_alarms.find(key);
    const bool was_active = it != unit.active_alarms.end();
    // A quiet alarm that stays quiet (its first report included) is no event.
    if (!was_active && !active) return;
    // `since` stays as it is, so Active() keeps showing when the alarm was raised. A report with
    // empty details leaves the earlier ones in place.
    if (was_active && active) {
      // No event; an active alarm shows its latest details.
      if (has_details) {
        State& state = it->second;
        if (!state.details) state.details = std::make_unique<Details>();
        state.details->value = value;
        state.details->message = message;
      }
      return;
    }
    if (active) {
      State& state = unit.active_alarms[key];
      state.active = true;
      state.runner = runner;
      state.since = now;
      if (has_details) state.details = std::make_unique<Details>(Details{value, message});
      unit.active.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Erasing drops the old time and details, so a later raise starts afresh. The cleared event
      // carries this report's value and message, not the stored ones.
      unit.active_alarms.erase(it);
      unit.active.fetch_sub(1, std::memory_order_relaxed);
    }
    event.data_id = data_id;
    event.alarm_id = alarm_id;
    event.name = name;
    event.active = active;
    event.at = now;
    event.value = value;
    event.message = message;
    event.runner = runner;
    // Queued under the unit's lock, so the unit's events reach the file in
    // the order of its state changes.
    if (store_ != nullptr) store_->SaveAlarmEvent(event);
  }
  std::shared_ptr<const std::vector<std::pair<int, Listener>>> listeners;
  {
    // Only the pointer is copied under the lock. The calls follow with no lock held, so a listener
    // can itself call Active() or RemoveListener() without deadlock; a list swapped in meanwhile
    // counts from the next event.
    MutexLock lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& [id, listener] : *listeners) listener(event);
}

// Collects the units first and then locks them one by one, so reports wait only briefly. The
// result is therefore not a single instant across units. An unknown id gives an empty list.
std::vector<AlarmService::Event> AlarmService::Active(std::optional<std::uint32_t> data_id) const {
  std::vector<std::pair<std::uint32_t, const Unit*>> units;
  {
    ReaderLock lock(units_mutex_);
    for (const auto& [id, unit] : units_) {
      if (!data_id || *data_id == id) units.emplace_back(id, unit.get());
    }
  }
  std::vector<Event> out;
  for (const auto& [id, unit] : units) {  // units are never removed: the pointers stay valid
    MutexLock lock(unit->mutex);
    for (const auto& [index, state] : unit->active_alarms) {
      const Key& key = keys_.At(index);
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
  // The maps have no fixed order; the alarm id and name break ties so that alarms raised in the
  // same second keep a stable order.
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    return std::tie(a.data_id, a.at, a.alarm_id, a.name) <
           std::tie(b.data_id, b.at, b.alarm_id, b.name);
  });
  return out;
}

// Reads the counter that Apply and RestoreActive keep in step with the map, without the unit's
// lock; an unknown unit has 0.
std::size_t AlarmService::ActiveCount(std::uint32_t data_id) const {
  const Unit* unit = FindUnit(data_id);
  return unit == nullptr ? 0 : unit->active.load(std::memory_order_relaxed);
}

}  // namespace vedahost
