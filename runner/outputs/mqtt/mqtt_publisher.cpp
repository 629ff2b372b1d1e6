// The publisher's life: the units' topics checked, the thread's loop and
// the stop.
#include "runner/outputs/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <pthread.h>

#include <csignal>

#include "runner/outputs/mqtt/mqtt_publisher_common.h"

namespace vedahost {

namespace {

using mqtt_publishing::Clock;
using mqtt_publishing::Events;
using mqtt_publishing::kConnectTimeout;
using mqtt_publishing::Plural;
using mqtt_publishing::Reason;

// The longest of a unit's topics after <prefix>/<U>.
constexpr const char* kLongestUnitTopic = "/alarms/active";

// At a clean stop: how long queued messages and the offline states may take.
const std::chrono::seconds kDrainTime(2);
const std::chrono::seconds kStatesTime(1);

}  // namespace

MqttPublisher::MqttPublisher(MqttConfig config, MqttInputs inputs, std::string outbox_path,
                             std::ostream& log)
    : config_(std::move(config)),
      inputs_(std::move(inputs)),
      outbox_path_(std::move(outbox_path)),
      log_(log),
      waiting_(config_.waiting_bytes) {}

// Stop() joins the client's thread, which uses the library until its end, so the library cleanup
// has to come after it.
MqttPublisher::~MqttPublisher() {
  Stop();
  if (lib_initialised_) mosquitto_lib_cleanup();
}

std::string MqttPublisher::UnitLevel(const UnitView& unit) {
  return unit.name.empty() ? std::to_string(unit.data_id) : unit.name;
}

std::string MqttPublisher::Url() const { return config_.url; }

std::string MqttPublisher::OutboxPlace() const {
  return outbox_path_.empty() ? "the outbox in memory" : "the outbox in " + outbox_path_;
}

void MqttPublisher::Log(const std::string& line) {
  MutexLock lock(log_mutex_);
  log_ << "vedahost: mqtt: " << line << std::endl;
}

// Fills units_ and set_topics_ and opens the outbox before the thread exists, so Run() finds them
// complete. After an early return started_ is still false and Stop() does nothing.
std::string MqttPublisher::Start() {
  if (inputs_.board == nullptr) return "mqtt: no units to publish";
  if (config_.commands && inputs_.commands == nullptr) {
    return "mqtt: commands from MQTT are not available in this run";
  }
  std::set<std::string> levels;
  for (const RoundBoard::View& view : inputs_.board->All()) {
    const std::string level = UnitLevel(*view);
    // Named by data id: the name itself may be what cannot be shown.
    const std::string unit_label = "mqtt: unit " + std::to_string(view->data_id) + ": ";
    if (std::string why = CheckTopicLevel(level); !why.empty()) {
      return unit_label + "its name " + why;
    }
    if (!levels.insert(level).second) {
      return "mqtt: two units would publish under " + config_.prefix + "/" + level;
    }
    Unit unit;
    unit.data_id = view->data_id;
    unit.label = view->Label();
    unit.topic = config_.prefix + "/" + level;
    // Checking the longest topic covers the unit's shorter ones, such as /document and /set.
    if (std::string why = CheckTopicSize(unit.topic + kLongestUnitTopic); !why.empty()) {
      return unit_label + why;
    }
    // units_.size() is read before the push_back, so it is the index this unit is about to get.
    if (config_.commands) set_topics_[unit.topic + "/set"] = units_.size();
    units_.push_back(unit);
  }
  status_topic_ = config_.prefix + "/status";
  if (levels.count("status") > 0)
    return "mqtt: a unit named \"status\" would hide the process status";

  const std::string path = outbox_path_.empty() ? ":memory:" : outbox_path_;
  // outbox_mb counts decimal megabytes: 50 gives a limit of 50,000,000 bytes.
  if (std::string why =
          outbox_.Open(path, static_cast<std::uint64_t>(config_.outbox_mb * 1000 * 1000));
      !why.empty()) {
    return why;
  }
  mosquitto_lib_init();
  lib_initialised_ = true;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return {};
}

// A second call returns at once. Shutdown() runs on the client's thread, so the join also waits
// for the last messages and the offline states.
void MqttPublisher::Stop() {
  if (!started_) return;
  started_ = false;
  stop_ = true;
  wake_.SignalAll();
  thread_.join();
}

void MqttPublisher::Run() {
  // A write to a broker that went away (TLS writes go through plain write())
  // must give EPIPE here, not a SIGPIPE that stops the whole runner.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask belongs to this thread only; the runner's other threads keep their own handling of
  // SIGPIPE.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    // These three steps come before the connection is looked at, so new messages are also taken
    // and handed to storage while the broker is away.
    TakeIntake();
    QueueDocuments();
    Store(false);
    if (client_ == nullptr) {
      if (Clock::now() >= next_attempt_) Connect();
      if (client_ == nullptr) {
        MutexLock lock(intake_mutex_);
        // Sleeps until the next attempt but no longer than 100 ms, so that intake and documents
        // keep moving without a client. A stop ends the wait early.
        wake_.WaitUntil(intake_mutex_,
                        std::min(next_attempt_, Clock::now() + std::chrono::milliseconds(100)),
                        [this] { return stop_.load(); });
        continue;
      }
    }
    if (connected_) {
      PublishStates();
      FillWindow();
    }
    const int rc = mosquitto_loop(client_, 50, 1);
    // Only noted here; Drop() runs further down, once mosquitto_loop and the callbacks it calls
    // have returned. A reason already noted is kept, as it is nearer to the cause than a later
    // error code.
    if (rc != MOSQ_ERR_SUCCESS && !drop_) {
      drop_ = true;
      drop_why_ = Reason(rc);
    }
    // A broker that accepts the connection but never answers CONNECT causes no error in
    // mosquitto_loop, so only this deadline ends the wait.
    if (connecting_ && Clock::now() > connect_deadline_ && !drop_) {
      drop_ = true;
      drop_why_ = "no answer to CONNECT within " + std::to_string(kConnectTimeout.count()) + " s";
    }
    // Comes before a drop, so that acknowledgements received in this turn still count. A
    // connection accepted and lost within one turn goes to Drop() and never to OnConnected().
    FlushAcks();
    if (drop_) {
      Drop(drop_why_, drop_kind_);
    } else if (just_connected_) {
      OnConnected();
    }
  }
  Shutdown();
}

void MqttPublisher::Shutdown() {
  TakeIntake();
  Store(true);
  if (connected_) {
    // What is queued goes out if the broker takes it quickly; the rest waits
    // in the outbox for the next run.
    const Clock::time_point drain_end = Clock::now() + kDrainTime;
    while (Clock::now() < drain_end && !drop_ && connected_) {
      FillWindow();
      // Nothing in flight right after FillWindow() means there is nothing left to wait for.
      if (in_flight_.empty()) break;
      mosquitto_loop(client_, 50, 1);
      FlushAcks();
    }
    // The broker publishes the last will only when a connection ends without DISCONNECT, so a
    // clean stop has to set the offline states itself.
    for (const Unit& unit : units_) {
      if (!drop_) Publish(unit.topic + "/status", "offline", true);
    }
    if (!drop_) Publish(status_topic_, "offline", true);
    // The states have their own second, so a slow drain of the queue cannot use up their time.
    const Clock::time_point states_end = Clock::now() + kStatesTime;
    while (Clock::now() < states_end && !drop_ && !states_in_flight_.empty()) {
      if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    Store(true);
    mosquitto_disconnect(client_);
    // One more turn lets the library write out the DISCONNECT, on which the broker discards the
    // last will.
    mosquitto_loop(client_, 50, 1);
  }
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  connected_ = false;
  // Events held in memory end with the process, whereas an outbox file keeps its messages, so the
  // two are counted and reported separately.
  if (const std::uint64_t events = waiting_.Events(); events > 0) {
    Log(Events(events) + " waiting in memory " + (events == 1 ? "is" : "are") +
        " lost: " + OutboxPlace() + " could not store them");
  }
  if (outbox_.Count() > 0) {
    const bool one = outbox_.Count() == 1;
    Log(Plural(outbox_.Count(), "message") + " not sent " +
        (outbox_path_.empty() ? std::string(one ? "is" : "are") +
                                    " lost: with no history file the outbox is in memory"
                              : std::string(one ? "stays" : "stay") + " in the outbox in " +
                                    outbox_path_ + " for the next run"));
  }
}

}  // namespace vedahost
