// What goes out: alarm events and documents queued, the states, and the
// window of messages handed to the client.
#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/outputs/mqtt/mqtt_publisher_common.h"

namespace vedahost {

namespace {

using mqtt_publishing::Clock;

// Messages handed to the client and not yet acknowledged, at most.
constexpr std::size_t kWindow = 100;

}  // namespace

void MqttPublisher::OnAlarmEvent(const MqttAlarm& event) {
  std::string topic;
  for (const Unit& unit : units_) {
    if (unit.data_id == event.data_id) topic = unit.topic + "/alarms";
  }
  if (topic.empty()) return;
  MqttOutbox::Message message;
  message.kind = MqttOutbox::Kind::kEvent;
  message.topic = std::move(topic);
  message.payload = AlarmEventPayload(event);
  {
    MutexLock lock(intake_mutex_);
    intake_.messages.push_back(std::move(message));
    intake_.events.push_back(event);
  }
  wake_.SignalAll();
}

void MqttPublisher::TakeIntake() {
  Intake taken;
  {
    MutexLock lock(intake_mutex_);
    std::swap(taken, intake_);
  }
  for (const MqttAlarm& event : taken.events) {
    auto& raised = raised_[event.data_id];
    if (event.active) {
      raised[{event.alarm_id, event.name}] = event;
    } else {
      raised.erase({event.alarm_id, event.name});
    }
    for (Unit& unit : units_) {
      if (unit.data_id == event.data_id) unit.active_dirty = true;
    }
  }
  for (MqttOutbox::Message& m : taken.messages) waiting_.Add(std::move(m));
}

void MqttPublisher::QueueDocuments() {
  // A unit's first document goes out as soon as it has one, later ones at
  // most once per document interval, the changes between them at most once
  // per changes interval.
  const Clock::time_point now = Clock::now();
  auto span = [](double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const Clock::duration document_interval = span(config_.document_interval);
  const Clock::duration changes_interval = span(config_.changes_interval);
  std::vector<MqttOutbox::Message> messages;
  for (Unit& unit : units_) {
    const bool document_due = !unit.published || now >= unit.next_document;
    if (!document_due && now < unit.next_changes) continue;
    const RoundBoard::View view = inputs_.board->Get(unit.data_id);
    if (!view || !view->document || view->rounds_completed == unit.rounds_published) continue;
    // The board's document is the one a person reads (reals at their
    // signals' precision): the full document and the changes carry it alike.
    std::shared_ptr<const Json::Value> document = view->document;
    unit.rounds_published = view->rounds_completed;
    unit.next_changes = now + changes_interval;
    MqttOutbox::Message message;
    message.kind = MqttOutbox::Kind::kDocument;
    if (document_due) {
      message.topic = unit.topic + "/document";
      message.payload = DocumentPayload(*view, ++unit.seq);
      message.retain = true;
      unit.next_document = now + document_interval;
    } else {
      message.topic = unit.topic + "/changes";
      message.payload = ChangesPayload(unit.data_id, view->completed_at, ++unit.seq,
                                       DiffJson(*unit.published, *document));
    }
    unit.published = std::move(document);
    messages.push_back(std::move(message));
  }
  for (MqttOutbox::Message& m : messages) waiting_.Add(std::move(m));
}

void MqttPublisher::DocumentsDropped() {
  for (Unit& unit : units_) unit.published.reset();
}

void MqttPublisher::PublishStates() {
  for (Unit& unit : units_) {
    const RoundBoard::View view = inputs_.board->Get(unit.data_id);
    const std::string status = !view                        ? std::string()
                               : view->communication_alarm  ? "offline"
                               : view->rounds_completed > 0 ? "online"
                                                            : std::string();
    if (!status.empty() && status != unit.status_published) {
      if (!Publish(unit.topic + "/status", status, true)) return;
      unit.status_published = status;
    }
    if (unit.active_dirty) {
      std::vector<MqttAlarm> active;
      if (inputs_.active_alarms) {
        active = inputs_.active_alarms(unit.data_id);
      } else {
        for (const auto& [key, alarm] : raised_[unit.data_id]) active.push_back(alarm);
      }
      if (!Publish(unit.topic + "/alarms/active", ActiveAlarmsPayload(active), true)) return;
      unit.active_dirty = false;
    }
  }
}

void MqttPublisher::FillWindow() {
  while (in_flight_.size() < kWindow && !drop_) {
    const std::vector<MqttOutbox::Message> batch =
        outbox_.After(sent_up_to_, static_cast<int>(kWindow - in_flight_.size()));
    if (batch.empty()) break;
    for (const MqttOutbox::Message& m : batch) {
      int mid = 0;
      if (!Publish(m.topic, m.payload, m.retain, &mid)) return;
      in_flight_[mid] = m.id;
      sent_up_to_ = m.id;
    }
  }
  // While the outbox cannot store, what waits in memory goes after what
  // the outbox holds (and is sent again after a reconnect until taken).
  if (!storage_trouble_) return;
  for (const MqttOutbox::Message& m : waiting_.Messages()) {
    if (in_flight_.size() >= kWindow || drop_) return;
    if (m.id >= memory_sent_to_ && memory_sent_to_ != 0) continue;
    int mid = 0;
    if (!Publish(m.topic, m.payload, m.retain, &mid)) return;
    in_flight_[mid] = m.id;
    memory_sent_to_ = m.id;
  }
}

}  // namespace vedahost
