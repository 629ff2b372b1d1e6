#include "runner/store/record_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <queue>

#include "runner/store/record_group.h"
#include "runner/store/sqlite_statement.h"

namespace {

constexpr const char* kGroupColumns = "id, data_id, first_at, last_at, count, body";

// Steps through every row of `s`; returns whether it ended well.
template <typename Row>
bool EachRow(sqlite3_stmt* s, Row&& row) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!row(s)) return true;  // the caller has what it needs
  }
  return rc == SQLITE_DONE;
}

RecordReader::Record WholeRecord(sqlite3_stmt* s) {
  // Columns: data_id, id, stored_at, record.
  RecordReader::Record r;
  r.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
  r.id = sqlite3_column_int64(s, 1);
  r.stored_at = sqlite3_column_int64(s, 2);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
  r.record.assign(blob, blob + sqlite3_column_bytes(s, 3));
  return r;
}

bool Later(const RecordReader::Record& a, const RecordReader::Record& b) {
  return a.stored_at != b.stored_at ? a.stored_at > b.stored_at : a.id > b.id;
}

}  // namespace

std::string RecordReader::Attach(sqlite3* db) {
  db_ = db;
  SqliteStatement s(db_,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                    "'record_groups';");
  if (!s.Ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Failed("cannot read the tables");
  has_groups_ = sqlite3_column_int(s.get(), 0) > 0;
  return {};
}

std::string RecordReader::Failed(const char* what) const {
  const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
  if (db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_CORRUPT) {
    return "history file " + path_ + " is damaged (" + why + ")";
  }
  return "history file " + path_ + ": " + what + ": " + why;
}

bool RecordReader::Decode(sqlite3_stmt* s, std::vector<Record>& out) {
  out.clear();
  const std::int64_t group = sqlite3_column_int64(s, 0);
  const auto data_id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
  const std::int64_t first_at = sqlite3_column_int64(s, 2);
  const std::int64_t last_at = sqlite3_column_int64(s, 3);
  const std::int64_t count = sqlite3_column_int64(s, 4);
  std::vector<record_group::Entry> entries;
  std::string why = record_group::Decode(
      sqlite3_column_blob(s, 5), static_cast<std::size_t>(sqlite3_column_bytes(s, 5)), entries);
  if (why.empty() && static_cast<std::int64_t>(entries.size()) != count) {
    why = "it holds " + std::to_string(entries.size()) + " records, not " + std::to_string(count);
  }
  for (const record_group::Entry& e : entries) {
    if (!why.empty()) break;
    if (e.stored_at < first_at || e.stored_at > last_at) why = "a record's time is outside it";
  }
  if (!why.empty()) {
    if (said_.insert(group).second && reporter_) {
      reporter_("history file " + path_ + " is damaged: record group " + std::to_string(group) +
                " of data id " + std::to_string(data_id) + " (" + std::to_string(count) +
                " rounds stored from " + std::to_string(first_at) + " to " +
                std::to_string(last_at) + ") cannot be read (" + why +
                "): those rounds are left out");
    }
    return false;
  }
  out.reserve(entries.size());
  for (record_group::Entry& e : entries) {
    out.push_back(Record{data_id, e.id, e.stored_at, std::move(e.record)});
  }
  return true;
}

std::string RecordReader::Newest(std::uint32_t data_id, std::int64_t not_before,
                                 std::int64_t not_after, std::optional<Record>& newest,
                                 std::int64_t& future, std::int64_t& latest) {
  newest.reset();
  future = 0;
  latest = 0;
  {
    SqliteStatement s(db_,
                      "SELECT data_id, id, stored_at, record FROM records WHERE data_id = ? AND "
                      "stored_at BETWEEN ? AND ? ORDER BY stored_at DESC, id DESC LIMIT 1;");
    SqliteStatement ahead(db_,
                          "SELECT count(*), max(stored_at) FROM records WHERE data_id = ? AND "
                          "stored_at > ?;");
    if (!s.Ok() || !ahead.Ok()) return Failed("cannot read records");
    sqlite3_bind_int64(s.get(), 1, data_id);
    sqlite3_bind_int64(s.get(), 2, not_before);
    sqlite3_bind_int64(s.get(), 3, not_after);
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          newest = WholeRecord(row);
          return true;
        })) {
      return Failed("cannot read records");
    }
    sqlite3_bind_int64(ahead.get(), 1, data_id);
    sqlite3_bind_int64(ahead.get(), 2, not_after);
    if (!EachRow(ahead.get(), [&](sqlite3_stmt* row) {
          future = sqlite3_column_int64(row, 0);
          latest = sqlite3_column_int64(row, 1);
          return true;
        })) {
      return Failed("cannot read records");
    }
  }
  if (!has_groups_) return {};
  // Groups newest first by their latest time: those stamped past `not_after`
  // are counted, and the walk ends at the first group that cannot hold a
  // record later than the newest found.
  const std::string sql = std::string("SELECT ") + kGroupColumns +
                          " FROM record_groups INDEXED BY record_groups_by_time WHERE data_id = ?1 "
                          "AND last_at >= ?2 ORDER BY last_at DESC;";
  SqliteStatement groups(db_, sql.c_str());
  if (!groups.Ok()) return Failed("cannot read record groups");
  sqlite3_bind_int64(groups.get(), 1, data_id);
  sqlite3_bind_int64(groups.get(), 2, not_before);
  std::vector<Record> records;
  const bool ok = EachRow(groups.get(), [&](sqlite3_stmt* row) {
    const std::int64_t last_at = sqlite3_column_int64(row, 3);
    if (last_at <= not_after && newest && last_at < newest->stored_at) return false;
    if (!Decode(row, records)) return true;
    for (Record& r : records) {
      if (r.stored_at > not_after) {
        ++future;
        latest = std::max(latest, r.stored_at);
      } else if (r.stored_at >= not_before && (!newest || Later(r, *newest))) {
        newest = std::move(r);
      }
    }
    return true;
  });
  return ok ? std::string() : Failed("cannot read record groups");
}

std::string RecordReader::Last(std::optional<std::uint32_t> data_id, int count,
                               std::vector<Record>& out) {
  out.clear();
  if (count <= 0) return {};
  std::vector<Record> found;
  {
    SqliteStatement s(db_,
                      "SELECT data_id, id, stored_at, record FROM records WHERE ?1 IS NULL OR "
                      "data_id = ?1 ORDER BY id DESC LIMIT ?2;");
    if (!s.Ok()) return Failed("cannot read records");
    if (data_id) sqlite3_bind_int64(s.get(), 1, *data_id);
    sqlite3_bind_int(s.get(), 2, count);
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          found.push_back(WholeRecord(row));
          return true;
        })) {
      return Failed("cannot read records");
    }
  }
  if (has_groups_) {
    // The `count` greatest ids found so far, least on top: once that many
    // are greater than a group's greatest id, no older group can matter.
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> top;
    auto keep = [&](std::int64_t id) {
      top.push(id);
      if (top.size() > static_cast<std::size_t>(count)) top.pop();
    };
    for (const Record& r : found) keep(r.id);
    const std::string sql = std::string("SELECT ") + kGroupColumns +
                            ", last_id FROM record_groups" +
                            (data_id ? " WHERE data_id = ?1" : "") + " ORDER BY last_id DESC;";
    SqliteStatement groups(db_, sql.c_str());
    if (!groups.Ok()) return Failed("cannot read record groups");
    if (data_id) sqlite3_bind_int64(groups.get(), 1, *data_id);
    std::vector<Record> records;
    const bool ok = EachRow(groups.get(), [&](sqlite3_stmt* row) {
      const std::int64_t last_id = sqlite3_column_int64(row, 6);
      if (top.size() == static_cast<std::size_t>(count) && top.top() > last_id) return false;
      if (!Decode(row, records)) return true;
      for (Record& r : records) {
        keep(r.id);
        found.push_back(std::move(r));
      }
      return true;
    });
    if (!ok) return Failed("cannot read record groups");
  }
  std::sort(found.begin(), found.end(),
            [](const Record& a, const Record& b) { return a.id > b.id; });
  if (found.size() > static_cast<std::size_t>(count)) found.resize(static_cast<std::size_t>(count));
  std::reverse(found.begin(), found.end());
  out = std::move(found);
  return {};
}

std::string RecordReader::Thinned(std::uint32_t data_id, std::int64_t from, std::int64_t to,
                                  int max_count, std::vector<Record>& out) {
  out.clear();
  if (max_count <= 0 || from > to) return {};
  // Where each record of the range is: a row of `records` (group 0) or a
  // place in a group.
  struct Place {
    std::int64_t stored_at;
    std::int64_t id;
    std::int64_t group;  // 0: a whole record, `id` its row
    std::size_t index;   // in the group
  };
  std::vector<Place> places;
  {
    SqliteStatement s(db_,
                      "SELECT id, stored_at FROM records WHERE data_id = ?1 AND stored_at "
                      "BETWEEN ?2 AND ?3;");
    if (!s.Ok()) return Failed("cannot read records");
    sqlite3_bind_int64(s.get(), 1, data_id);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, to);
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          places.push_back(Place{sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 0), 0, 0});
          return true;
        })) {
      return Failed("cannot read records");
    }
  }
  const std::string sql = std::string("SELECT ") + kGroupColumns +
                          " FROM record_groups WHERE data_id = ?1 AND last_at >= ?2 AND first_at "
                          "<= ?3;";
  std::vector<Record> records;
  if (has_groups_) {
    SqliteStatement groups(db_, sql.c_str());
    if (!groups.Ok()) return Failed("cannot read record groups");
    sqlite3_bind_int64(groups.get(), 1, data_id);
    sqlite3_bind_int64(groups.get(), 2, from);
    sqlite3_bind_int64(groups.get(), 3, to);
    if (!EachRow(groups.get(), [&](sqlite3_stmt* row) {
          if (!Decode(row, records)) return true;
          const std::int64_t group = sqlite3_column_int64(row, 0);
          for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].stored_at >= from && records[i].stored_at <= to) {
              places.push_back(Place{records[i].stored_at, records[i].id, group, i});
            }
          }
          return true;
        })) {
      return Failed("cannot read record groups");
    }
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.stored_at != b.stored_at ? a.stored_at < b.stored_at : a.id < b.id;
  });
  const auto total = static_cast<std::int64_t>(places.size());
  if (total == 0) return {};
  const std::int64_t n = std::min<std::int64_t>(max_count, total);
  std::vector<Place> chosen;
  chosen.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    chosen.push_back(places[static_cast<std::size_t>((k * total + n - 1) / n)]);
  }
  places.clear();
  places.shrink_to_fit();

  // The chosen records, each group decoded once more.
  std::map<std::int64_t, std::vector<std::size_t>> by_group;  // group: indexes into `chosen`
  for (std::size_t i = 0; i < chosen.size(); ++i) by_group[chosen[i].group].push_back(i);
  out.resize(chosen.size());
  SqliteStatement whole(db_, "SELECT data_id, id, stored_at, record FROM records WHERE id = ?;");
  const std::string one =
      std::string("SELECT ") + kGroupColumns + " FROM record_groups WHERE id = ?;";
  SqliteStatement group(db_, one.c_str());
  if (!whole.Ok() || (has_groups_ && !group.Ok())) return Failed("cannot read records");
  for (const auto& [id, wanted] : by_group) {
    if (id == 0) {
      for (std::size_t i : wanted) {
        sqlite3_reset(whole.get());
        sqlite3_bind_int64(whole.get(), 1, chosen[i].id);
        if (sqlite3_step(whole.get()) != SQLITE_ROW) return Failed("cannot read records");
        out[i] = WholeRecord(whole.get());
      }
      continue;
    }
    sqlite3_reset(group.get());
    sqlite3_bind_int64(group.get(), 1, id);
    if (sqlite3_step(group.get()) != SQLITE_ROW || !Decode(group.get(), records)) {
      return Failed("cannot read record groups");
    }
    for (std::size_t i : wanted) out[i] = std::move(records[chosen[i].index]);
  }
  return {};
}
