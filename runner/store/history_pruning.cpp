// Deleting what is older than the retention, a small batch at a time.
#include <sqlite3.h>

#include <algorithm>

#include "runner/store/history_store.h"
#include "runner/store/record_group.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

void HistoryStore::SetRetentionDays(int days) {
  MutexLock lock(queue_mutex_);
  retention_days_ = days;
}

int HistoryStore::PruneOnce(std::int64_t now) {
  int days = 0;
  {
    MutexLock lock(queue_mutex_);
    days = retention_days_;
    if (!storing_) return -1;
  }
  if (days <= 0) return 0;
  const std::int64_t cutoff = now - days * kSecondsPerDay;
  // Records by age of insertion: of the oldest batch of rows, those older
  // than the cutoff go (a record stamped in the future stays), a base only
  // once no row is stored against it (a later batch). An alarm's
  // last event stays while it says the alarm is active.
  // Groups by the time of their newest record, whole: kPruneBatch records'
  // worth at most.
  const int groups = std::max(1, kPruneBatch / kGroupRecords);
  static const char* const kDeletes[] = {
      "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY id LIMIT ?2) AND "
      "stored_at < ?1 AND NOT EXISTS (SELECT 1 FROM records d WHERE d.base = records.id) "
      "RETURNING data_id;",
      "DELETE FROM record_groups WHERE id IN (SELECT id FROM record_groups ORDER BY id LIMIT ?3) "
      "AND last_at < ?1 RETURNING count;",
      "DELETE FROM alarm_events WHERE id IN (SELECT id FROM alarm_events e WHERE at < ?1 AND "
      "NOT (active = 1 AND id = (SELECT max(id) FROM alarm_events l WHERE l.data_id = "
      "e.data_id AND l.alarm_id = e.alarm_id AND l.name = e.name)) ORDER BY id LIMIT ?2);"};
  int code = SQLITE_OK;
  std::string why;
  int deleted = 0;
  {
    MutexLock lock(db_mutex_);
    auto failed = [&]() REQUIRES(db_mutex_) {
      code = sqlite3_errcode(db_);
      why = std::string("cannot delete old rows: ") + sqlite3_errmsg(db_);
      return false;
    };
    bool ok =
        sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK || failed();
    whole_records_.Begin();
    if (ok) ok = StandAlone(cutoff) || failed();
    int records = 0;
    for (std::size_t i = 0; i < std::size(kDeletes); ++i) {
      if (!ok) break;
      SqliteStatement s(db_, kDeletes[i]);
      ok = s.Ok() || failed();
      if (!ok) break;
      sqlite3_bind_int64(s.get(), 1, cutoff);
      sqlite3_bind_int(s.get(), 2, kPruneBatch);
      if (i == 1) sqlite3_bind_int(s.get(), 3, groups);
      int rc;
      int rows = 0;
      while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        ++rows;
        if (i == 0) {
          whole_records_.Add(static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0)), -1);
        }
        if (i < 2) records += i == 0 ? 1 : sqlite3_column_int(s.get(), 0);
      }
      ok = rc == SQLITE_DONE || failed();
      if (ok) deleted = std::max(deleted, i < 2 ? records : rows);
    }
    if (ok) ok = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK || failed();
    // A base may be gone with the last rows stored against it: the next
    // record of its unit starts a new one.
    if (records > 0) bases_.clear();
    if (ok) {
      whole_records_.Commit();
    } else {
      whole_records_.Rollback();
      if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  }
  if (code == SQLITE_OK) return deleted;
  if (Damaged(code)) {
    StopStoring("history file " + path_ + " is damaged (" + why + ")");
  } else {
    Say("history file " + path_ + ": " + why + "; tried again later");
  }
  return -1;
}

bool HistoryStore::StandAlone(std::int64_t cutoff) {
  // The waiting rows to keep that are stored against a base old enough to
  // go (a unit silent since, or a clock set back): each is packed on its own
  // instead, so the base goes once the old rows stored against it have.
  SqliteStatement s(db_,
                    "SELECT d.id, d.record, b.record, b.packed FROM records d JOIN records b ON "
                    "b.id = d.base WHERE d.packed = 2 AND d.stored_at >= ?1 AND b.id IN (SELECT "
                    "id FROM records ORDER BY id LIMIT ?2) AND b.stored_at < ?1;");
  SqliteStatement update(db_,
                         "UPDATE records SET record = ?, packed = 1, base = NULL WHERE id = ?;");
  if (!s.Ok() || !update.Ok()) return false;
  sqlite3_bind_int64(s.get(), 1, cutoff);
  sqlite3_bind_int(s.get(), 2, kPruneBatch);
  struct Rewrite {
    std::int64_t id;
    std::vector<unsigned char> body;
  };
  std::vector<Rewrite> rewrites;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto blob = [&](int column) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), column));
      return std::vector<unsigned char>(p, p + sqlite3_column_bytes(s.get(), column));
    };
    std::vector<unsigned char> base = blob(2);
    std::vector<unsigned char> record;
    const std::vector<unsigned char> difference = blob(1);
    if (sqlite3_column_int(s.get(), 3) == 1) {
      std::vector<unsigned char> packed = std::move(base);
      if (!record_group::DecodeOne(packed.data(), packed.size(), nullptr, base).empty()) continue;
    }
    // A row that cannot be read is left as it is: it is lost with its base.
    if (!record_group::DecodeOne(difference.data(), difference.size(), &base, record).empty()) {
      continue;
    }
    Rewrite r{sqlite3_column_int64(s.get(), 0), {}};
    if (!record_group::EncodeOne(record, nullptr, r.body).empty()) continue;
    rewrites.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return false;
  for (const Rewrite& r : rewrites) {
    sqlite3_reset(update.get());
    sqlite3_bind_blob(update.get(), 1, r.body.data(), static_cast<int>(r.body.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(update.get(), 2, r.id);
    if (sqlite3_step(update.get()) != SQLITE_DONE) return false;
  }
  if (!rewrites.empty()) bases_.clear();
  return true;
}

}  // namespace vedahost
