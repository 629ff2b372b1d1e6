// The MQTT messages not yet acknowledged by the broker, oldest first, in a
// table of the runner's SQLite history file (its own connection), so that a
// restart while the broker is away loses none of them.
//
// Bounded by payload bytes: past the limit the oldest documents are dropped;
// events (alarm events, command results) never are. Not thread-safe: the
// publisher's thread is its only user.
//
// When the file cannot take more (a full disk), MakeRoom drops the oldest
// documents so that events fit; what cannot be stored waits in MqttWaiting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace vedahost {

class MqttOutbox {
 public:
  // kDocument: a unit's document or its changes, both droppable (the
  // publisher sends a full document after a drop); kEvent: never dropped.
  enum class Kind { kEvent = 0, kDocument = 1 };
  struct Message {
    std::int64_t id = 0;  // set by Add; grows with every message
    Kind kind = Kind::kEvent;
    std::string topic;
    std::string payload;
    bool retain = false;
  };

  MqttOutbox() = default;
  ~MqttOutbox();
  MqttOutbox(const MqttOutbox&) = delete;
  MqttOutbox& operator=(const MqttOutbox&) = delete;

  // Opens (creating if need be) the table in the SQLite file at `path`;
  // ":memory:" keeps the outbox in memory only. Returns an empty text or why not.
  [[nodiscard]] std::string Open(const std::string& path, std::uint64_t limit_bytes);

  // Appends the messages in one transaction (all or none), then keeps to
  // the limit. Returns an empty text or why they could not be stored.
  [[nodiscard]] std::string Add(const std::vector<Message>& messages);
  // Up to `count` messages with an id above `after`, oldest first.
  std::vector<Message> After(std::int64_t after, int count);
  // Removes acknowledged messages. Returns an empty text or why not.
  [[nodiscard]] std::string Remove(const std::vector<std::int64_t>& ids);
  // Drops the oldest documents until `bytes` of payload are freed or none
  // is left; `dropped` counts them (not in TakeDropped). Returns an empty
  // text or why not.
  [[nodiscard]] std::string MakeRoom(std::uint64_t bytes, std::uint64_t& dropped);
  // Whether the last failure was the file or its disk being full.
  bool Full() const { return full_; }
  // Whether the file system holding the file has `bytes` free (always for
  // an outbox in memory, or when that cannot be told).
  bool DiskHasRoom(std::uint64_t bytes) const;

  std::uint64_t Count() const { return count_; }
  std::uint64_t Bytes() const { return bytes_; }
  // Documents dropped to keep to the limit since the last call.
  std::uint64_t TakeDropped();

 private:
  std::string Execute(const char* sql);  // a ROLLBACK after an error may fail unheard
  std::string Error(const std::string& what);
  [[nodiscard]] std::string KeepToLimit();
  [[nodiscard]] std::string DropDocuments(std::uint64_t keep_bytes, std::uint64_t& dropped);
  void Recount();

  sqlite3* db_ = nullptr;
  std::string path_;
  std::uint64_t limit_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool full_ = false;
};

// Messages the outbox could not store yet, in memory, oldest first, within
// `limit_bytes` of topic and payload: past it the oldest documents go first,
// then the oldest events (counted as lost). Each gets a negative id that
// falls with every message added, so it is told apart from the outbox's.
// Not thread-safe: the publisher's thread is its only user.
class MqttWaiting {
 public:
  explicit MqttWaiting(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

  void Add(MqttOutbox::Message message);
  // Drops every document waiting; returns how many.
  std::uint64_t DropDocuments();
  // Removes the message with `id` (one the broker took), if it still waits.
  void Remove(std::int64_t id);
  void Clear();

  const std::vector<MqttOutbox::Message>& Messages() const { return messages_; }
  bool Empty() const { return messages_.empty(); }
  std::uint64_t Bytes() const { return bytes_; }
  std::uint64_t Events() const;
  // Events and documents dropped to keep to the limit since the last call.
  std::uint64_t TakeLostEvents();
  std::uint64_t TakeDroppedDocuments();

 private:
  static std::uint64_t Size(const MqttOutbox::Message& m) {
    return m.topic.size() + m.payload.size();
  }
  void Erase(std::size_t index);

  std::uint64_t limit_;
  std::int64_t last_id_ = 0;
  std::vector<MqttOutbox::Message> messages_;
  std::uint64_t bytes_ = 0;
  std::uint64_t lost_events_ = 0;
  std::uint64_t dropped_documents_ = 0;
};

}  // namespace vedahost
