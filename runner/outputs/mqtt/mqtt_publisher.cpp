#include "runner/outputs/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// The longest of a unit's topics after <prefix>/<U>.
constexpr const char* kLongestUnitTopic = "/alarms/active";
// Messages handed to the client and not yet acknowledged, at most.
constexpr std::size_t kWindow = 100;
// A broker that took the connection but does not answer CONNECT is given up.
const std::chrono::seconds kConnectTimeout(10);
// Back-off between attempts: from half a second up to half a minute.
const std::chrono::milliseconds kFirstBackoff(500);
const std::chrono::seconds kLongestBackoff(30);
// At a clean stop: how long queued messages and the offline states may take.
const std::chrono::seconds kDrainTime(2);
const std::chrono::seconds kStatesTime(1);
// While the outbox cannot store: how often to try again; how much more than
// the waiting events the oldest documents free for them; how much the disk
// must have free again before the trouble counts as over.
const std::chrono::seconds kStoreRetry(1);
constexpr std::uint64_t kRoomMargin = 64 * 1024;
constexpr std::uint64_t kRoomToRecover = 1000 * 1000;

std::string Reason(int rc) {
  std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  while (!why.empty() && why.back() == '.') why.pop_back();
  return why;
}

// Opens and closes a TCP connection to the broker, giving up after
// `timeout` or once `stop` is set. libmosquitto's own connect blocks for as
// long as the system tries (two minutes for a host that drops packets), so
// this first look keeps a stop quick. Returns an empty text or why not.
std::string ProbeTcp(const std::string& host, int port, const std::atomic<bool>& stop,
                     std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return "the host name " + host + " could not be resolved: " + gai_strerror(rc);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      close(s);
      why.clear();
      break;
    }
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
      close(s);
      continue;
    }
    const Clock::time_point end = Clock::now() + timeout;
    why = "no answer within " + std::to_string(timeout.count()) + " s";
    while (!stop && Clock::now() < end) {
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
      why = error == 0 ? std::string() : std::strerror(error);
      break;
    }
    close(s);
    if (why.empty()) break;
  }
  freeaddrinfo(found);
  return why;
}

std::string Plural(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string Size(std::uint64_t bytes) {
  return bytes % (1000 * 1000) == 0 ? std::to_string(bytes / (1000 * 1000)) + " MB"
                                    : std::to_string(bytes / 1000) + " kB";
}

// A command as its log line names it: "control CODE 'INPUT' from TOPIC (id
// ID)", or "a command from TOPIC" when not even its code could be read. The
// input and id come from outside: kept on one line and cut short.
std::string CommandShown(const MqttCommand& command, const std::string& topic) {
  constexpr std::size_t kInputShown = 200;  // characters
  std::string shown =
      command.code == 0 ? std::string("a command") : "control " + std::to_string(command.code);
  if (command.code != 0 && !command.input.empty()) {
    shown += " " + QuotedForLine(command.input, kInputShown);
  }
  shown += " from " + topic;
  if (!command.id.isNull()) {
    // JSON text is one line already; a long one is cut.
    constexpr std::size_t kIdShown = 64;  // bytes
    const std::string id = Utf8Json(command.id);
    shown += " (id " + (id.size() <= kIdShown ? id : QuotedForLine(id, kIdShown)) + ")";
  }
  return shown;
}

// How a command ended, as the control line tells it.
std::string OutcomeShown(const ControlOutcome& o) {
  return "result " + std::to_string(o.result) + ", status " + std::to_string(o.status) +
         (o.reason.empty() ? "" : " (" + TextForLine(o.reason) + ")");
}

std::string Events(std::uint64_t n) {
  return n == 1 ? "1 alarm event or command result"
                : std::to_string(n) + " alarm events and command results";
}

}  // namespace

MqttPublisher::MqttPublisher(MqttConfig config, MqttInputs inputs, std::string outbox_path,
                             std::ostream& log)
    : config_(std::move(config)),
      inputs_(std::move(inputs)),
      outbox_path_(std::move(outbox_path)),
      log_(log),
      waiting_(config_.waiting_bytes) {}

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
    if (std::string why = CheckTopicSize(unit.topic + kLongestUnitTopic); !why.empty()) {
      return unit_label + why;
    }
    if (config_.commands) set_topics_[unit.topic + "/set"] = units_.size();
    units_.push_back(unit);
  }
  status_topic_ = config_.prefix + "/status";
  if (levels.count("status") > 0)
    return "mqtt: a unit named \"status\" would hide the process status";

  const std::string path = outbox_path_.empty() ? ":memory:" : outbox_path_;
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

void MqttPublisher::Stop() {
  if (!started_) return;
  started_ = false;
  stop_ = true;
  wake_.SignalAll();
  thread_.join();
}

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

void MqttPublisher::Run() {
  // A write to a broker that went away (TLS writes go through plain write())
  // must give EPIPE here, not a SIGPIPE that stops the whole runner.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    TakeIntake();
    QueueDocuments();
    Store(false);
    if (client_ == nullptr) {
      if (Clock::now() >= next_attempt_) Connect();
      if (client_ == nullptr) {
        MutexLock lock(intake_mutex_);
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
    if (rc != MOSQ_ERR_SUCCESS && !drop_) {
      drop_ = true;
      drop_why_ = Reason(rc);
    }
    if (connecting_ && Clock::now() > connect_deadline_ && !drop_) {
      drop_ = true;
      drop_why_ = "no answer to CONNECT within " + std::to_string(kConnectTimeout.count()) + " s";
    }
    FlushAcks();
    if (drop_) {
      Drop(drop_why_);
    } else if (just_connected_) {
      OnConnected();
    }
  }
  Shutdown();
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
    if (!view || !view->document_text || view->rounds_completed == unit.rounds_published) continue;
    // The board's document is the one a person reads (reals at their
    // signals' precision): the full document and the changes carry it alike.
    std::shared_ptr<const Json::Value> document = view->document;
    const bool parsed = document != nullptr;
    unit.rounds_published = view->rounds_completed;
    unit.next_changes = now + changes_interval;
    MqttOutbox::Message message;
    message.kind = MqttOutbox::Kind::kDocument;
    if (document_due || !parsed) {
      message.topic = unit.topic + "/document";
      message.payload = DocumentPayload(*view, ++unit.seq);
      message.retain = true;
      unit.next_document = now + document_interval;
    } else {
      message.topic = unit.topic + "/changes";
      message.payload = ChangesPayload(unit.data_id, view->completed_at, ++unit.seq,
                                       DiffJson(*unit.published, *document));
    }
    // A document that cannot be read as JSON goes whole, and so does the next.
    unit.published = parsed ? std::move(document) : nullptr;
    messages.push_back(std::move(message));
  }
  for (MqttOutbox::Message& m : messages) waiting_.Add(std::move(m));
}

void MqttPublisher::DocumentsDropped() {
  for (Unit& unit : units_) unit.published.reset();
}

void MqttPublisher::Store(bool last) {
  // In trouble with nothing to store, the disk's free space tells the end.
  if (!storage_trouble_ && waiting_.Empty() && acknowledged_.empty()) return;
  const Clock::time_point now = Clock::now();
  if (storage_trouble_ && !last && now < next_store_) return;
  bool clean = true;  // everything stored at the first try
  if (!acknowledged_.empty()) {
    if (std::string why = outbox_.Remove(acknowledged_); !why.empty()) {
      // Sent already: they stay until a later try removes them (or go
      // again after a reconnect: at least once).
      clean = false;
      StorageTrouble(why);
    } else {
      acknowledged_.clear();
    }
  }
  if (!waiting_.Empty()) {
    std::string why = outbox_.Add(waiting_.Messages());
    if (!why.empty()) {
      clean = false;
      StorageTrouble(why);
      // A newer document comes with the next round; events must not be lost.
      if (const std::uint64_t dropped = waiting_.DropDocuments(); dropped > 0) {
        trouble_documents_ += dropped;
        DocumentsDropped();
      }
      if (!waiting_.Empty()) why = outbox_.Add(waiting_.Messages());
      if (!why.empty() && outbox_.Full()) {
        std::uint64_t dropped = 0;
        const std::string room = outbox_.MakeRoom(waiting_.Bytes() + kRoomMargin, dropped);
        trouble_documents_ += dropped;
        if (dropped > 0) DocumentsDropped();
        if (room.empty() && dropped > 0) why = outbox_.Add(waiting_.Messages());
      }
    }
    if (why.empty()) waiting_.Clear();
  }
  if (const std::uint64_t dropped = outbox_.TakeDropped(); dropped > 0) {
    dropped_while_away_ += dropped;
    DocumentsDropped();
    if (!full_reported_) {
      Log("the outbox holds " + std::to_string(config_.outbox_mb) +
          " MB: dropping the oldest documents (alarm events are kept)");
      full_reported_ = true;
    }
  }
  if (const std::uint64_t dropped = waiting_.TakeDroppedDocuments(); dropped > 0) {
    trouble_documents_ += dropped;
    DocumentsDropped();
  }
  if (const std::uint64_t lost = waiting_.TakeLostEvents(); lost > 0) {
    trouble_lost_ += lost;
    if (!loss_reported_) {
      Log("more than " + Size(config_.waiting_bytes) +
          " of alarm events and command results wait in memory for " + OutboxPlace() +
          ": the oldest are lost");
      loss_reported_ = true;
    }
  }
  if (storage_trouble_ && clean && outbox_.DiskHasRoom(kRoomToRecover)) {
    Log(OutboxPlace() + " stores messages again (" + Plural(trouble_documents_, "document") +
        " dropped meanwhile, " +
        (trouble_lost_ == 0 ? std::string("no alarm event lost")
                            : Events(trouble_lost_) + " lost") +
        ")");
    storage_trouble_ = false;
  }
  if (storage_trouble_) next_store_ = now + kStoreRetry;
}

void MqttPublisher::StorageTrouble(const std::string& why) {
  if (storage_trouble_) return;
  storage_trouble_ = true;
  trouble_documents_ = trouble_lost_ = 0;
  loss_reported_ = false;
  Log("cannot store: " + why + "; alarm events and command results wait in memory (up to " +
      Size(config_.waiting_bytes) +
      ") and the oldest queued documents make room for them; new documents are dropped until "
      "the outbox stores again");
}

void MqttPublisher::Connect() {
  if (std::string why = ProbeTcp(config_.host, config_.port, stop_, kConnectTimeout);
      !why.empty()) {
    Drop(why);
    return;
  }
  client_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (client_ == nullptr) {
    Drop("cannot make a client: " + std::string(std::strerror(errno)));
    return;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client_, &MqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(client_, &MqttPublisher::OnDisconnect);
  mosquitto_publish_callback_set(client_, &MqttPublisher::OnPublish);
  mosquitto_message_callback_set(client_, &MqttPublisher::OnMessage);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.user.empty()) {
    rc = mosquitto_username_pw_set(client_, config_.user.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
    const char* ca = config_.ca_file.empty() ? nullptr : config_.ca_file.c_str();
    rc = mosquitto_tls_set(client_, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_will_set(client_, status_topic_.c_str(), 7, "offline", 1, true);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect(client_, config_.host.c_str(), config_.port, config_.keepalive);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Drop(Reason(rc));
    return;
  }
  connecting_ = true;
  connect_deadline_ = Clock::now() + kConnectTimeout;
}

void MqttPublisher::Drop(std::string why) {
  const bool was_connected = connected_;
  const bool refused = why.rfind("refused: ", 0) == 0;
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  connected_ = connecting_ = drop_ = just_connected_ = false;
  drop_why_.clear();
  in_flight_.clear();
  states_in_flight_.clear();
  const std::string queued = Plural(outbox_.Count(), "message") + " queued";
  if (was_connected) {
    Log("lost the broker at " + Url() + " (" + why + "); " + queued +
        ", trying again with back-off");
    away_reported_ = true;
    backoff_ = {};
  } else if (refused) {
    if (why != last_refusal_) {
      Log("the broker at " + Url() + " refused the connection: " + why.substr(9) +
          (config_.user.empty()
               ? " (no user name given)"
               : " (user " + config_.user + " from " + config_.password_file + ")") +
          "; " + queued + ", trying again with back-off");
      last_refusal_ = why;
    }
    away_reported_ = true;
  } else if (!away_reported_) {
    Log("cannot connect to " + Url() + ": " + why + "; " + queued + ", trying again with back-off");
    away_reported_ = true;
  }
  backoff_ = backoff_ == Clock::duration{}
                 ? Clock::duration(kFirstBackoff)
                 : std::min<Clock::duration>(2 * backoff_, kLongestBackoff);
  next_attempt_ = Clock::now() + backoff_;
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  p->connecting_ = false;
  if (rc != 0) {
    p->drop_ = true;
    std::string why = mosquitto_connack_string(rc);
    while (!why.empty() && why.back() == '.') why.pop_back();
    p->drop_why_ = "refused: " + why;
    return;
  }
  // The client's calls wait until the callback has returned (libmosquitto
  // holds its own locks around it).
  p->just_connected_ = true;
}

void MqttPublisher::OnConnected() {
  just_connected_ = false;
  connected_ = true;
  last_refusal_.clear();
  sent_up_to_ = 0;
  memory_sent_to_ = 0;
  backoff_ = {};
  for (Unit& unit : units_) {
    unit.status_published.clear();
    unit.active_dirty = true;
  }
  // After an outage the broker may have lost its retained documents (a
  // restart without persistence): each unit's next round goes whole. The
  // first connection sends the first documents from the outbox anyway.
  if (ever_connected_) DocumentsDropped();
  Publish(status_topic_, "online", true);
  for (const auto& [topic, payload] : inputs_.connect_messages) Publish(topic, payload, true);
  for (const auto& [topic, index] : set_topics_) {
    mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
  }
  std::string queued;
  if (outbox_.Count() > 0) queued = "; sending " + Plural(outbox_.Count(), "queued message");
  if (dropped_while_away_ > 0) {
    queued += " (" + Plural(dropped_while_away_, "older document") + " dropped)";
  }
  if (!ever_connected_) {
    Log("connected to " + Url() + " as " + config_.client_id + ", publishing under " +
        config_.prefix + queued);
  } else {
    Log("the broker at " + Url() + " is back" + queued);
  }
  ever_connected_ = true;
  away_reported_ = false;
  full_reported_ = false;
  dropped_while_away_ = 0;
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (p->drop_ || p->stop_) return;
  p->drop_ = true;
  p->drop_why_ = rc == 0 ? "disconnected" : Reason(rc);
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (auto it = p->in_flight_.find(mid); it != p->in_flight_.end()) {
    if (it->second < 0) {
      p->waiting_.Remove(it->second);  // sent from memory
    } else {
      p->acknowledged_.push_back(it->second);
    }
    p->in_flight_.erase(it);
  }
  p->states_in_flight_.erase(mid);
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* p = static_cast<MqttPublisher*>(self);
  p->OnCommand(message->topic,
               std::string(static_cast<const char*>(message->payload),
                           static_cast<std::size_t>(message->payloadlen)),
               message->retain);
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain,
                            int* mid) {
  int id = 0;
  const int rc = mosquitto_publish(client_, &id, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (!drop_) {
      drop_ = true;
      drop_why_ = Reason(rc);
    }
    return false;
  }
  if (mid != nullptr) {
    *mid = id;
  } else {
    states_in_flight_.insert(id);
  }
  return true;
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

void MqttPublisher::FlushAcks() { Store(false); }

void MqttPublisher::OnCommand(const std::string& topic, const std::string& payload, bool retained) {
  auto it = set_topics_.find(topic);
  if (it == set_topics_.end()) return;
  const Unit& unit = units_[it->second];
  MqttCommand command;
  std::string why = retained ? "a retained command is not taken (publish commands unretained)"
                             : ParseMqttCommand(payload, command);
  // Each command gets one line, as the page's do: when it ends, or when it
  // is refused.
  const std::string shown = CommandShown(command, topic);
  if (why.empty()) {
    const std::string line = unit.label + ": " + shown;
    why = inputs_.commands->Submit(
        unit.data_id, command.code, command.input,
        [this, data_id = unit.data_id, command, topic = unit.topic, line](const ControlOutcome& o) {
          Log(line + ": " + OutcomeShown(o));
          MqttOutbox::Message message;
          message.topic = topic + "/result";
          message.payload = ResultPayload(data_id, command, o);
          {
            MutexLock lock(intake_mutex_);
            intake_.messages.push_back(std::move(message));
          }
          wake_.SignalAll();
        });
  }
  if (!why.empty()) {
    // The why may quote the input.
    Log(unit.label + ": refused " + shown + ": " + TextForLine(why));
    ControlOutcome refused;
    refused.code = command.code;
    refused.result = -1;
    refused.status = 3;
    refused.reason = why;
    MqttOutbox::Message message;
    message.topic = unit.topic + "/result";
    message.payload = ResultPayload(unit.data_id, command, refused);
    waiting_.Add(std::move(message));
  }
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
      if (in_flight_.empty()) break;
      mosquitto_loop(client_, 50, 1);
      FlushAcks();
    }
    for (const Unit& unit : units_) {
      if (!drop_) Publish(unit.topic + "/status", "offline", true);
    }
    if (!drop_) Publish(status_topic_, "offline", true);
    const Clock::time_point states_end = Clock::now() + kStatesTime;
    while (Clock::now() < states_end && !drop_ && !states_in_flight_.empty()) {
      if (mosquitto_loop(client_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    Store(true);
    mosquitto_disconnect(client_);
    mosquitto_loop(client_, 50, 1);
  }
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  connected_ = false;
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
