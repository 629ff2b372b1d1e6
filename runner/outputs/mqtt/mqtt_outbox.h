// The MQTT messages not yet acknowledged by the broker, oldest first, in a
// table of the runner's SQLite history file (its own connection), so that a
// restart while the broker is away loses none of them.
//
// Bounded by payload bytes: past the limit the oldest documents are dropped;
// events (alarm events, command results) never are. Not thread-safe: the
// publisher's thread is its only user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

class MqttOutbox {
 public:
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

  // Appends the messages in one transaction, then keeps to the limit.
  // Returns an empty text or why they could not be stored.
  [[nodiscard]] std::string Add(std::vector<Message> messages);
  // Up to `count` messages with an id above `after`, oldest first.
  std::vector<Message> After(std::int64_t after, int count);
  // Removes acknowledged messages. Returns an empty text or why not.
  [[nodiscard]] std::string Remove(const std::vector<std::int64_t>& ids);

  std::uint64_t Count() const { return count_; }
  std::uint64_t Bytes() const { return bytes_; }
  // Documents dropped to keep to the limit since the last call.
  std::uint64_t TakeDropped();

 private:
  std::string Execute(const char* sql);  // a ROLLBACK after an error may fail unheard
  std::string Error(const std::string& what) const;
  [[nodiscard]] std::string KeepToLimit();
  void Recount();

  sqlite3* db_ = nullptr;
  std::string path_;
  std::uint64_t limit_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};
