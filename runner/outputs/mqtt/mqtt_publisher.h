// vedahost's MQTT client: one per process, on its own thread, publishing
// each unit's documents, alarm events, active alarms and status, and taking
// commands when asked to.
//
// Topics, under the prefix (default vedadud/<site>), per unit <prefix>/<U>/
// with U the unit's name from the site file, or its data id:
//   <prefix>/status         "online" / "offline", retained; the broker's last
//                           will sets "offline" when the process dies
//   <U>/status              "online" once the unit has completed a round,
//                           "offline" while its communication alarm is active
//                           (or the process stopped), retained
//   <U>/document            the last round's full document, retained: at the
//                           document interval, after every (re)connection and
//                           after a document or change was dropped unsent
//   <U>/changes             between two documents, at the changes interval:
//                           what changed since the unit's previous message,
//                           numbered on from the document's "seq", not retained
//   <U>/alarms              one message per alarm event, QoS 1, not retained
//   <U>/alarms/active       the unit's active alarms, retained
//   <U>/set, <U>/result     commands and their results, with commands enabled;
//                           each command also gets one line on the log, when
//                           it ends (with its result) or is refused (with why)
// A document and the changes after it share one sequence per unit (1 up,
// from the process's start), so a consumer that holds the last document
// rebuilds every later one and sees a gap when it missed a message; it then
// waits for the next document, which the publisher sends at once whenever it
// had to drop one of the unit's documents or changes.
// Documents, changes, events and results go through the outbox (store and forward),
// so they reach the broker in order even after it was away; the states
// (status, active alarms) are published again whenever the client connects.
// When the outbox file cannot store (a full disk), events and results wait
// in memory (config.waiting_bytes) and go to a connected broker from there,
// after what the outbox holds; the oldest queued documents make room for
// them where the file lets them, and new documents are dropped. One line
// says when that starts, one when it ends (with what was dropped or lost).
//
// Producers never wait: OnAlarmEvent and a command's completion only append
// to a queue under a lock; documents are read from the RoundBoard by the
// client's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/base/mutex.h"
#include "runner/device/unit_commands.h"
#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_payloads.h"
#include "runner/store/mqtt_outbox.h"
#include "runner/store/round_board.h"

struct mosquitto;
struct mosquitto_message;

namespace vedahost {

// What the publisher reads from the rest of the runner.
struct MqttInputs {
  const RoundBoard* board = nullptr;  // every unit of the run; documents must be wanted
  // A unit's active alarms now. Called on the client's thread. Without it
  // the publisher lists the alarms its events raised and did not clear.
  std::function<std::vector<MqttAlarm>(std::uint32_t data_id)> active_alarms;
  UnitCommands* commands = nullptr;  // needed with config.commands
  // Retained (topic, payload) pairs published again at every connection,
  // before the states: the home-automation discovery configs.
  std::vector<std::pair<std::string, std::string>> connect_messages;
};

class MqttPublisher {
 public:
  // `outbox_path`: the history file, or empty for an outbox in memory only.
  // Lines go to `log`, whole lines, each starting with "vedahost: mqtt: ".
  MqttPublisher(MqttConfig config, MqttInputs inputs, std::string outbox_path, std::ostream& log);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Checks the units' topics, opens the outbox and starts the thread.
  // Returns an empty text or why MQTT cannot run.
  [[nodiscard]] std::string Start();
  // Sends what it can within a moment, marks everything offline and ends
  // the thread; what is left stays in the outbox for the next run.
  void Stop();

  // An alarm event, from the alarm service's reporting thread.
  void OnAlarmEvent(const MqttAlarm& event) EXCLUDES(intake_mutex_);

  // The topic level of a unit: its name, or its data id.
  static std::string UnitLevel(const UnitView& unit);

 private:
  struct Unit {
    std::uint32_t data_id = 0;
    std::string label;  // as the runner's lines name the unit
    std::string topic;  // <prefix>/<level>
    std::uint64_t rounds_published = 0;
    std::string status_published;
    bool active_dirty = true;
    std::chrono::steady_clock::time_point next_document{};
    std::chrono::steady_clock::time_point next_changes{};
    std::uint64_t seq = 0;  // of the unit's last queued document or changes
    // The document the last queued message leaves the consumer with; null
    // until the first full document, and after a drop (a full one is due).
    std::shared_ptr<const Json::Value> published;
  };
  struct Intake {
    std::vector<MqttOutbox::Message> messages;
    std::vector<MqttAlarm> events;
  };

  void Run();
  void Log(const std::string& line) EXCLUDES(log_mutex_);
  void TakeIntake() EXCLUDES(intake_mutex_);
  void QueueDocuments();
  // Something of a unit's sequence was dropped unsent: every unit's next
  // message is a full document.
  void DocumentsDropped();
  // Why a connection ends or could not be made: the broker refused it
  // (its CONNACK says why), or anything else.
  enum class DropKind { kOther, kRefused };
  void Connect();
  void OnConnected();
  void Drop(std::string why, DropKind kind = DropKind::kOther);
  void PublishStates();
  void FillWindow();
  void FlushAcks();
  void Store(bool last);
  void StorageTrouble(const std::string& why);
  void Shutdown();
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               int* mid = nullptr);
  void OnCommand(const std::string& topic, const std::string& payload, bool retained);
  std::string Url() const;
  std::string OutboxPlace() const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  MqttConfig config_;
  MqttInputs inputs_;
  std::string outbox_path_;
  std::ostream& log_;
  Mutex log_mutex_;  // one line to log_ at a time

  MqttOutbox outbox_;
  MqttWaiting waiting_;  // the client's thread only, like the outbox
  // While the outbox cannot store: since when it was said, what was given
  // up meanwhile, when to try again.
  bool storage_trouble_ = false;
  std::uint64_t trouble_documents_ = 0;
  std::uint64_t trouble_lost_ = 0;
  bool loss_reported_ = false;
  std::chrono::steady_clock::time_point next_store_{};
  std::vector<Unit> units_;
  std::map<std::string, std::size_t> set_topics_;  // <U>/set -> units_ index
  std::string status_topic_;

  Mutex intake_mutex_;
  Intake intake_ GUARDED_BY(intake_mutex_);
  CondVar wake_;

  // The client's thread only.
  mosquitto* client_ = nullptr;
  bool connecting_ = false;
  bool connected_ = false;
  bool just_connected_ = false;  // CONNACK taken; OnConnected runs after the loop
  bool drop_ = false;
  std::string drop_why_;
  DropKind drop_kind_ = DropKind::kOther;
  bool ever_connected_ = false;
  bool away_reported_ = false;
  std::string last_refusal_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point connect_deadline_{};
  std::chrono::steady_clock::duration backoff_{};
  std::int64_t sent_up_to_ = 0;             // outbox id sent in this connection
  std::int64_t memory_sent_to_ = 0;         // MqttWaiting id (falling) sent in it
  std::map<int, std::int64_t> in_flight_;   // message id -> outbox or MqttWaiting id
  std::set<int> states_in_flight_;          // retained states not yet acknowledged
  std::vector<std::int64_t> acknowledged_;  // outbox ids to remove
  std::uint64_t dropped_while_away_ = 0;
  // Without inputs_.active_alarms: data id -> (alarm id, name) -> the event.
  std::map<std::uint32_t, std::map<std::pair<std::string, std::string>, MqttAlarm>> raised_;
  bool full_reported_ = false;

  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
  bool lib_initialised_ = false;
};

}  // namespace vedahost
