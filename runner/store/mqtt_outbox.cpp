/*
 * Stores queued messages as table rows through one SQLite connection, and holds others in a plain
 * in-memory vector, each side keeping its own running byte total. Database methods report failure
 * as text, empty meaning success, and note a full disk in `full_` on the way. Open must succeed
 * before the other database methods are used. Writes run in an explicit transaction, and the
 * totals are recounted from the table whenever a write is undone or rows are deleted. Both the
 * limit and requests for space end in DropDocuments, which deletes through Remove.
 */
#include "runner/store/mqtt_outbox.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "runner/store/sqlite_statement.h"

namespace vedahost {

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a caller paging by id in
// After does not miss a later message. `kind` stores the number of the enum, so those numbers must
// not change while rows exist.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS mqtt_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL,
  retain INTEGER NOT NULL);
)";

}  // namespace

MqttOutbox::~MqttOutbox() {
  if (db_ != nullptr) sqlite3_close(db_);
}

// Call this right after the failing SQLite call: it reads the connection's last error, which
// another call would replace. The mask reduces an extended result code to its primary one. `full_`
// is only ever set here, so a later ROLLBACK cannot clear it.
std::string MqttOutbox::Error(const std::string& what) {
  if (db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_FULL) full_ = true;
  return "mqtt outbox in " + path_ + ": " + what + ": " +
         (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
}

std::string MqttOutbox::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  if ((sqlite3_errcode(db_) & 0xff) == SQLITE_FULL) full_ = true;
  std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return "mqtt outbox in " + path_ + ": " + why;
}

std::string MqttOutbox::Open(const std::string& path, std::uint64_t limit_bytes) {
  path_ = path;
  limit_ = limit_bytes;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, so the message is read from
    // it before it is closed. The null pointer then keeps the destructor from closing it twice.
    std::string why = Error("cannot open");
    sqlite3_close(db_);
    db_ = nullptr;
    return why;
  }
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
  if (path != ":memory:") {
    // The history file is in WAL mode already; a new file is made so too.
    if (std::string why = Execute("PRAGMA journal_mode=WAL;"); !why.empty()) return why;
    if (std::string why = Execute("PRAGMA synchronous=NORMAL;"); !why.empty()) return why;
  }
  if (std::string why = Execute(kSchema); !why.empty()) return why;
  Recount();
  return {};
}

void MqttOutbox::Recount() {
  // Without coalesce the sum over an empty table would be NULL. Topics are not counted. If the
  // query fails the old totals stay.
  SqliteStatement s(db_, "SELECT count(*), coalesce(sum(length(payload)), 0) FROM mqtt_outbox;");
  if (s.Ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
    count_ = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
    bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1));
  }
}

std::string MqttOutbox::Add(const std::vector<Message>& messages) {
  if (messages.empty()) return {};
  full_ = false;
  if (std::string why = Execute("BEGIN;"); !why.empty()) return why;
  std::string why;
  {
    SqliteStatement s(
        db_, "INSERT INTO mqtt_outbox (kind, topic, payload, retain) VALUES (?, ?, ?, ?);");
    if (!s.Ok()) why = Error("cannot queue a message");
    for (const Message& m : messages) {
      if (!why.empty()) break;
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(s.get());
      sqlite3_bind_int(s.get(), 1, static_cast<int>(m.kind));
      sqlite3_bind_text(s.get(), 2, m.topic.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s.get(), 3, m.payload.data(), static_cast<int>(m.payload.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(s.get(), 4, m.retain ? 1 : 0);
      if (sqlite3_step(s.get()) != SQLITE_DONE) {
        why = Error("cannot queue a message");
      } else {
        // Counted before the commit; both failure paths below call Recount to take it back.
        ++count_;
        bytes_ += m.payload.size();
      }
    }
  }
  if (!why.empty()) {
    Execute("ROLLBACK;");
    Recount();
    return why;
  }
  if (std::string commit = Execute("COMMIT;"); !commit.empty()) {
    Execute("ROLLBACK;");  // where the failed commit left the transaction open
    Recount();
    return commit;
  }
  // This has to follow the commit, because Remove issues its own BEGIN and SQLite does not nest
  // transactions.
  return KeepToLimit();
}

// With a limit of 1000, 1300 bytes stored and oldest documents of 200 each, two go and 900 bytes
// remain. If only events are left, the total stays above the limit and that is no error.
std::string MqttOutbox::KeepToLimit() {
  if (bytes_ <= limit_) return {};
  std::uint64_t dropped = 0;
  std::string why = DropDocuments(limit_, dropped);
  dropped_ += dropped;
  return why;
}

std::string MqttOutbox::MakeRoom(std::uint64_t bytes, std::uint64_t& dropped) {
  full_ = false;
  dropped = 0;
  // Turns bytes to free into bytes to keep: with 500 stored, asking for 200 keeps 300, and asking
  // for 800 keeps 0 instead of wrapping below zero.
  return DropDocuments(bytes_ > bytes ? bytes_ - bytes : 0, dropped);
}

std::string MqttOutbox::DropDocuments(std::uint64_t keep_bytes, std::uint64_t& dropped) {
  // The oldest documents go first, as many as it takes; events stay.
  std::vector<std::int64_t> ids;
  std::uint64_t freed = 0;
  {
    SqliteStatement s(db_,
                      "SELECT id, length(payload) FROM mqtt_outbox WHERE kind = 1 ORDER BY id;");
    if (!s.Ok()) return Error("cannot drop documents");
    // The size is tested before the step, so no document beyond the need is picked. `bytes_`
    // itself changes only in Remove's recount.
    while (bytes_ - freed > keep_bytes && sqlite3_step(s.get()) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(s.get(), 0));
      freed += static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1));
    }
  }
  if (ids.empty()) return {};
  if (std::string why = Remove(ids); !why.empty()) return why;
  dropped = ids.size();
  return {};
}

bool MqttOutbox::DiskHasRoom(std::uint64_t bytes) const {
  if (path_ == ":memory:") return true;
  std::error_code error;
  // Made absolute first, since a bare file name has an empty parent path.
  const std::filesystem::path folder = std::filesystem::absolute(path_, error).parent_path();
  struct statvfs disk {};
  if (error || statvfs(folder.c_str(), &disk) != 0) return true;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >= bytes;
}

std::vector<MqttOutbox::Message> MqttOutbox::After(std::int64_t after, int count) {
  std::vector<Message> out;
  SqliteStatement s(db_,
                    "SELECT id, kind, topic, payload, retain FROM mqtt_outbox WHERE id > ? "
                    "ORDER BY id LIMIT ?;");
  if (!s.Ok()) return out;
  sqlite3_bind_int64(s.get(), 1, after);
  sqlite3_bind_int(s.get(), 2, count);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    Message m;
    m.id = sqlite3_column_int64(s.get(), 0);
    // Any number but 1 reads as an event, the kind that is not dropped.
    m.kind = sqlite3_column_int(s.get(), 1) == 1 ? Kind::kDocument : Kind::kEvent;
    m.topic = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
    // SQLite returns a null pointer for an empty blob, hence the fallback to an empty text.
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s.get(), 3));
    m.payload.assign(blob != nullptr ? blob : "", sqlite3_column_bytes(s.get(), 3));
    m.retain = sqlite3_column_int(s.get(), 4) != 0;
    out.push_back(std::move(m));
  }
  return out;
}

// All ids go or none. An id no longer in the table deletes nothing and still counts as success.
std::string MqttOutbox::Remove(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  if (std::string why = Execute("BEGIN;"); !why.empty()) return why;
  std::string why;
  {
    SqliteStatement s(db_, "DELETE FROM mqtt_outbox WHERE id = ?;");
    if (!s.Ok()) why = Error("cannot remove a sent message");
    for (std::int64_t id : ids) {
      if (!why.empty()) break;
      sqlite3_reset(s.get());
      sqlite3_bind_int64(s.get(), 1, id);
      if (sqlite3_step(s.get()) != SQLITE_DONE) why = Error("cannot remove a sent message");
    }
  }
  // The error is taken before the rollback, which would clear it.
  if (why.empty()) why = Execute("COMMIT;");
  if (!why.empty()) Execute("ROLLBACK;");
  Recount();
  return why;
}

std::uint64_t MqttOutbox::TakeDropped() {
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

void MqttWaiting::Add(MqttOutbox::Message message) {
  // Ids run -1, -2 and on, while the table's start at 1, so the two cannot meet.
  message.id = --last_id_;
  bytes_ += Size(message);
  messages_.push_back(std::move(message));
  // The newest message stays, whatever its size.
  while (bytes_ > limit_ && messages_.size() > 1) {
    // The search ends before the newest message, so that position doubles as "no older document".
    const auto document = std::find_if(
        messages_.begin(), messages_.end() - 1,
        [](const MqttOutbox::Message& m) { return m.kind == MqttOutbox::Kind::kDocument; });
    if (document != messages_.end() - 1) {
      ++dropped_documents_;
      Erase(static_cast<std::size_t>(document - messages_.begin()));
    } else {
      ++lost_events_;
      // With no older document left, the message at the front must be an event.
      Erase(0);
    }
  }
}

void MqttWaiting::Erase(std::size_t index) {
  bytes_ -= Size(messages_[index]);
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
}

// These are reported only by the return value, not in `dropped_documents_`.
std::uint64_t MqttWaiting::DropDocuments() {
  const std::size_t before = messages_.size();
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                 [](const MqttOutbox::Message& m) {
                                   return m.kind == MqttOutbox::Kind::kDocument;
                                 }),
                  messages_.end());
  bytes_ = 0;
  for (const MqttOutbox::Message& m : messages_) bytes_ += Size(m);
  return before - messages_.size();
}

void MqttWaiting::Remove(std::int64_t id) {
  const auto it = std::find_if(messages_.begin(), messages_.end(),
                               [id](const MqttOutbox::Message& m) { return m.id == id; });
  if (it != messages_.end()) Erase(static_cast<std::size_t>(it - messages_.begin()));
}

// `last_id_` is kept, so a late Remove for a cleared message cannot hit a newer one.
void MqttWaiting::Clear() {
  messages_.clear();
  bytes_ = 0;
}

std::uint64_t MqttWaiting::Events() const {
  return static_cast<std::uint64_t>(std::count_if(
      messages_.begin(), messages_.end(),
      [](const MqttOutbox::Message& m) { return m.kind == MqttOutbox::Kind::kEvent; }));
}

std::uint64_t MqttWaiting::TakeLostEvents() { return std::exchange(lost_events_, 0); }

std::uint64_t MqttWaiting::TakeDroppedDocuments() { return std::exchange(dropped_documents_, 0); }

}  // namespace vedahost
