/*
 * Keeps one immutable UnitView per registered unit and replaces it with a changed copy at each
 * publication. Register fills the map first; the Publish calls then go through Update, which
 * copies the current view, applies the change and swaps the pointer under that unit's lock. Get
 * and All hand out shared pointers, so a view a reader holds stays alive and unchanged through
 * later publications.
 */
#include "runner/store/round_board.h"

#include "runner/base/unit_label.h"

namespace vedahost {

std::string UnitView::Label() const { return UnitLabel(data_id, name); }

void RoundBoard::Register(const UnitView& unit) {
  auto slot = std::make_unique<Slot>(std::make_shared<const UnitView>(unit));
  // A repeated data id changes nothing: the first slot stays and order_ gains no second entry.
  if (slots_.emplace(unit.data_id, std::move(slot)).second) order_.push_back(unit.data_id);
}

template <typename Change>
void RoundBoard::Update(std::uint32_t data_id, Change change) {
  auto it = slots_.find(data_id);
  if (it == slots_.end()) return;
  Slot& slot = *it->second;
  // Only this unit's port thread publishes, so the copy can be made outside
  // the lock; the lock covers the swap that readers see.
  View old;
  {
    MutexLock lock(slot.mutex);
    old = slot.view;
  }
  auto next = std::make_shared<UnitView>(*old);
  change(*next);
  ++next->sequence;
  MutexLock lock(slot.mutex);
  slot.view = std::move(next);
}

void RoundBoard::PublishCompleted(std::uint32_t data_id,
                                  std::shared_ptr<const Json::Value> document,
                                  std::int64_t completed_at, double round_seconds) {
  Update(data_id, [&](UnitView& v) {
    // A null document leaves the earlier one in place.
    if (document) v.document = std::move(document);
    v.completed_at = completed_at;
    v.round_seconds = round_seconds;
    ++v.rounds_completed;
    // Finds the first bound not below the duration: 0.03 s passes 0.01 and 0.025 and stops at
    // 0.05, index 2; 12 s passes them all and lands in the unbounded index 10.
    std::size_t bucket = 0;
    while (bucket < UnitView::kDurationBounds.size() &&
           round_seconds > UnitView::kDurationBounds[bucket]) {
      ++bucket;
    }
    ++v.round_duration_counts[bucket];
    v.round_seconds_sum += round_seconds;
    v.failing = false;
    v.failing_since = 0;
    v.last_error.clear();
  });
}

void RoundBoard::PublishFailed(std::uint32_t data_id, const std::string& kind,
                               const std::string& error, std::int64_t now) {
  Update(data_id, [&](UnitView& v) {
    ++v.rounds_failed[kind];
    // Failures at 100 and 110 keep 100, until a completed round resets it.
    if (!v.failing) v.failing_since = now;
    v.failing = true;
    v.last_error = error;
  });
}

void RoundBoard::PublishCommunicationAlarm(std::uint32_t data_id, bool active) {
  Update(data_id, [&](UnitView& v) { v.communication_alarm = active; });
}

void RoundBoard::PublishWatched(std::uint32_t data_id, std::int64_t since, double overdue_after) {
  Update(data_id, [&](UnitView& v) {
    v.watched_since = since;
    v.overdue_after = overdue_after;
  });
}

RoundBoard::View RoundBoard::Get(std::uint32_t data_id) const {
  auto it = slots_.find(data_id);
  if (it == slots_.end()) return nullptr;
  MutexLock lock(it->second->mutex);
  return it->second->view;
}

std::vector<RoundBoard::View> RoundBoard::All() const {
  std::vector<View> views;
  views.reserve(order_.size());
  // Each Get locks only its own slot, so views of different units may be from different moments.
  for (std::uint32_t id : order_) views.push_back(Get(id));
  return views;
}

}  // namespace vedahost
