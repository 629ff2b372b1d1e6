// The connection to the broker: the attempt, the back-off, the session's
// start and end, and what the client hands over.
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/outputs/mqtt/mqtt_publisher_common.h"

namespace vedahost {

namespace {

using mqtt_publishing::Clock;
using mqtt_publishing::kConnectTimeout;
using mqtt_publishing::Plural;
using mqtt_publishing::Reason;

// Back-off between attempts: from half a second up to half a minute.
const std::chrono::milliseconds kFirstBackoff(500);
const std::chrono::seconds kLongestBackoff(30);

// Opens and closes a TCP connection to the broker, giving up after
// `timeout` or once `stop` is set. libmosquitto's own connect blocks for as
// long as the system tries (two minutes for a host that drops packets), so
// this first look keeps a stop quick. Returns an empty text or why not.
std::string ProbeTcp(const std::string& host, int port, const std::atomic<bool>& stop,
                     std::chrono::seconds timeout) {
  // The timeout counts for each address anew, so a name with several silent addresses can take a
  // multiple of it.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return "the host name " + host + " could not be resolved: " + gai_strerror(rc);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the waiting happens in poll below, where a
    // stop is noticed.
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
    // Waits in slices of 100 ms: a stop ends the wait within about a tenth of a second, not after
    // the full timeout.
    while (!stop && Clock::now() < end) {
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded or, for example, was refused.
      getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
      why = error == 0 ? std::string() : std::strerror(error);
      break;
    }
    close(s);
    // The first address that answers is enough. If none does, the reason of the last one that set
    // it is returned.
    if (why.empty()) break;
  }
  freeaddrinfo(found);
  return why;
}

}  // namespace

// Starts one attempt. Success here only means that the broker's answer is awaited: OnConnect
// receives it and OnConnected opens the session. Every failure ends in Drop, which sets the time
// of the next attempt.
void MqttPublisher::Connect() {
  if (std::string why = ProbeTcp(config_.host, config_.port, stop_, kConnectTimeout);
      !why.empty()) {
    Drop(why);
    return;
  }
  // A clean session: the broker keeps no subscriptions for this client between connections, so
  // OnConnected makes them again. The callbacks get `this` back as `self`.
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
  // Each step below runs only while rc is still success, so the first failure is the one whose
  // reason reaches Drop.
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.user.empty()) {
    rc = mosquitto_username_pw_set(client_, config_.user.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
    // libmosquitto needs a CA file or a CA directory; without a configured file the system's
    // directory is used.
    const char* ca = config_.ca_file.empty() ? nullptr : config_.ca_file.c_str();
    rc = mosquitto_tls_set(client_, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    // The will has to be set before connecting, as it travels in the CONNECT message. The broker
    // publishes it, retained, when the connection breaks without a DISCONNECT; 7 is the length of
    // "offline".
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

// Ends an attempt or a session and plans the next one. A lost session is logged each time, a
// refusal when its reason differs from the last one, and other failures once until a connection
// succeeds. `why` is a copy, so drop_why_ itself can be passed although it is cleared below.
void MqttPublisher::Drop(std::string why, DropKind kind) {
  const bool was_connected = connected_;
  const bool refused = kind == DropKind::kRefused;
  if (client_ != nullptr) {
    // This frees the client, which must not happen while one of its callbacks is running; the
    // callbacks therefore only set drop_ and leave the rest to later.
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  connected_ = connecting_ = drop_ = just_connected_ = false;
  drop_why_.clear();
  drop_kind_ = DropKind::kOther;
  // The message ids belong to the client just destroyed. Messages not yet acknowledged are still
  // in the outbox or in waiting_ and are sent again after a reconnect.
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
      Log("the broker at " + Url() + " refused the connection: " + why +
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
  // Repeated failures wait 0.5, 1, 2, 4, 8 and 16 s, then 30 s each time; a session that was lost
  // starts again at 0.5 s.
  backoff_ = backoff_ == Clock::duration{}
                 ? Clock::duration(kFirstBackoff)
                 : std::min<Clock::duration>(2 * backoff_, kLongestBackoff);
  next_attempt_ = Clock::now() + backoff_;
}

// Takes the broker's answer to CONNECT. A non-zero rc is a refusal, noted as such so that Drop
// words it with the user name.
void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  p->connecting_ = false;
  if (rc != 0) {
    p->drop_ = true;
    std::string why = mosquitto_connack_string(rc);
    while (!why.empty() && why.back() == '.') why.pop_back();
    p->drop_why_ = why;
    p->drop_kind_ = DropKind::kRefused;
    return;
  }
  // The client's calls wait until the callback has returned (libmosquitto
  // holds its own locks around it).
  p->just_connected_ = true;
}

// Opens the session once OnConnect has returned: resets what was tracked for the last one,
// announces the runner, subscribes and logs.
void MqttPublisher::OnConnected() {
  just_connected_ = false;
  connected_ = true;
  last_refusal_.clear();
  // Sending starts over from the oldest stored message, so those that went out without an
  // acknowledgement go again: at least once, with duplicates possible.
  sent_up_to_ = 0;
  memory_sent_to_ = 0;
  backoff_ = {};
  // Makes PublishStates send each unit's known status and its active alarms again, even if they
  // have not changed.
  for (Unit& unit : units_) {
    unit.status_published.clear();
    unit.active_dirty = true;
  }
  // After an outage the broker may have lost its retained documents (a
  // restart without persistence): each unit's next round goes whole. The
  // first connection sends the first documents from the outbox anyway.
  if (ever_connected_) DocumentsDropped();
  // Replaces the retained "offline" that the will may have left on the same topic.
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

// The first reason is kept: if Publish or a refusal has already set drop_, this later event does
// not overwrite it. During a stop the disconnect is expected.
void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (p->drop_ || p->stop_) return;
  p->drop_ = true;
  p->drop_why_ = rc == 0 ? "disconnected" : Reason(rc);
}

// At QoS 1 this runs when the broker has acknowledged the message. Negative ids are messages sent
// straight from memory; the others are stored ones, collected here for Store to remove from the
// outbox together.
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
  // States have no outbox id and are tracked by message id alone; for other messages this erases
  // nothing.
  p->states_in_flight_.erase(mid);
}

// Sends at QoS 1. A caller that passes `mid` tracks the message itself, as FillWindow does in
// in_flight_; otherwise it counts as a state. A failure marks the session for dropping, keeping an
// earlier reason, and the caller should stop sending.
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

}  // namespace vedahost
