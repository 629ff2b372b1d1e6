#include "runner/alarm_service.h"

AlarmService::AlarmService(HistoryStore* store, std::function<void(const Event&)> on_event)
    : store_(store), on_event_(std::move(on_event)) {}

void AlarmService::RestoreActive() {
  if (store_ == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Event& e : store_->ActiveAlarms()) active_[Key{e.data_id, e.alarm_id, e.name}] = true;
}

void AlarmService::Report(std::uint32_t data_id, const std::string& alarm_id,
                          const std::string& name, bool active, std::int64_t now) {
  Event event{data_id, alarm_id, name, active, now};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [it, first] = active_.emplace(Key{data_id, alarm_id, name}, active);
    if (first ? !active : it->second == active) return;
    it->second = active;
    if (store_ != nullptr) {
      if (std::string why = store_->SaveAlarmEvent(event); !why.empty()) error_ = why;
    }
  }
  if (on_event_) on_event_(event);
}

std::size_t AlarmService::ActiveCount(std::uint32_t data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, active] : active_) {
    if (active && std::get<0>(key) == data_id) ++count;
  }
  return count;
}

std::string AlarmService::TakeError() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  error.swap(error_);
  return error;
}
