// Keeping messages in the outbox, and what happens while it cannot store.
#include "runner/outputs/mqtt/mqtt_publisher.h"
#include "runner/outputs/mqtt/mqtt_publisher_common.h"

namespace vedahost {

namespace {

using mqtt_publishing::Clock;
using mqtt_publishing::Events;
using mqtt_publishing::Plural;
using mqtt_publishing::Size;

// While the outbox cannot store: how often to try again; how much more than
// the waiting events the oldest documents free for them; how much the disk
// must have free again before the trouble counts as over.
const std::chrono::seconds kStoreRetry(1);
constexpr std::uint64_t kRoomMargin = 64 * 1024;
constexpr std::uint64_t kRoomToRecover = 1000 * 1000;

}  // namespace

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

void MqttPublisher::FlushAcks() { Store(false); }

}  // namespace vedahost
