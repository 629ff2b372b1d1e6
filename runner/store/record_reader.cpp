/*
 * Answers three kinds of question about stored records (the newest in a time window, the last few
 * by id, an even sample of a time range) by merging two SQLite tables, one of single rows and one
 * of compressed groups. Rows are read through Whole and groups through Decode; both turn damage
 * into at most one reported line and a skipped item, while a failing SQLite call ends the query
 * with the text Failed builds. Attach must run first, since it takes the connection and sets the
 * flags that decide which tables and columns the queries name. Rows packed against another row
 * share one cached base record, kept for the length of a query.
 */
#include "runner/store/record_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <queue>

#include "runner/store/record_group.h"
#include "runner/store/sqlite_statement.h"

namespace vedahost {

namespace {

// The order matters: Decode reads these columns by position (0 to 5), Newest takes last_at from
// position 3, and Last appends last_id as position 6. A column added here shifts that one.
constexpr const char* kGroupColumns = "id, data_id, first_at, last_at, count, body";

// Steps through every row of `s`; returns whether it ended well.
template <typename Row>
bool EachRow(sqlite3_stmt* s, Row&& row) {
  // A callback that returns false stops the walk early, and that counts as success. Any result
  // other than a row or the end leaves the loop as a failure, and the callers pass it straight to
  // Failed while the connection still holds its error.
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!row(s)) return true;  // the caller has what it needs
  }
  return rc == SQLITE_DONE;
}

// Whether `a` ranks above `b` as the newest: the later time wins, and equal times are settled by
// the greater id, matching the ORDER BY of the row query in Newest.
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
  // Only prepared, not stepped: SQLite refuses to prepare a query that names a column the table
  // lacks, so success shows that `packed` is there. After a refusal `probe` is null, which
  // sqlite3_finalize accepts.
  sqlite3_stmt* probe = nullptr;
  has_packed_ = sqlite3_prepare_v2(db_, "SELECT packed FROM records LIMIT 0;", -1, &probe,
                                   nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  return {};
}

std::string RecordReader::Failed(const char* what) const {
  const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : "not open";
  // The low byte of an extended result code is its primary code, so the more specific kinds of
  // corruption count too: 267 & 0xff is 11, SQLITE_CORRUPT.
  if (db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_CORRUPT) {
    return "history file " + path_ + " is damaged (" + why + ")";
  }
  return "history file " + path_ + ": " + what + ": " + why;
}

// The constants stand in for the two columns a file may lack, so positions 0 to 5 mean the same in
// either case and Whole reads packed as 0, a record stored as it is.
std::string RecordReader::RowSql(const char* rest) const {
  return std::string("SELECT data_id, id, stored_at, record, ") +
         (has_packed_ ? "packed, base" : "0, NULL") + " FROM records " + rest;
}

bool RecordReader::Whole(sqlite3_stmt* s, Record& r) {
  r.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
  r.id = sqlite3_column_int64(s, 1);
  r.stored_at = sqlite3_column_int64(s, 2);
  // The blob is asked for before its size, the order SQLite advises, as fetching the value may
  // convert it and change its length. The pointer holds only until the statement moves on, so the
  // bytes are copied or decoded at once.
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 3));
  const int packed = sqlite3_column_int(s, 4);
  if (packed == 0) {
    r.record.assign(blob, blob + size);
    return true;
  }
  std::string why;
  // 2 means differences against the row named in column 5, which Base must load first; any other
  // value but 0 is decoded as a frame that stands alone.
  if (packed == 2) {
    const std::int64_t base = sqlite3_column_int64(s, 5);
    why = Base(base);
    if (why.empty()) why = record_group::DecodeOne(blob, size, &base_record_, r.record);
  } else {
    why = record_group::DecodeOne(blob, size, nullptr, r.record);
  }
  if (why.empty()) return true;
  // The id is noted even when there is no reporter. Opposite signs keep row 7 (-7) and group 7 (7)
  // apart in the one set, and a second insert reports nothing, so repeated passes of Thinned stay
  // quiet.
  if (said_.insert(-r.id).second && reporter_) {  // rows as negative, groups as positive ids
    reporter_("history file " + path_ + " is damaged: the record of data id " +
              std::to_string(r.data_id) + " stored at " + std::to_string(r.stored_at) +
              " cannot be read (" + why + "): that round is left out");
  }
  return false;
}

// Keeps a single base, so a run of rows stored against the same one reads and decodes it once. The
// texts returned here end up inside the line Whole reports for the dependent row.
std::string RecordReader::Base(std::int64_t id) {
  if (base_id_ == id) return {};
  // Cleared before the read and set again only after success, so a base that failed to load is not
  // mistaken for a cached one by the next row.
  base_id_ = 0;
  base_record_.clear();
  SqliteStatement s(db_, "SELECT record, packed FROM records WHERE id = ?;");
  if (!s.Ok()) return "the record it is stored against cannot be read";
  sqlite3_bind_int64(s.get(), 1, id);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return "the record it is stored against is missing";
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0));
  const int packed = sqlite3_column_int(s.get(), 1);
  if (packed == 0) {
    base_record_.assign(blob, blob + size);
  } else if (packed != 1 || !record_group::DecodeOne(blob, size, nullptr, base_record_).empty()) {
    return "the record it is stored against cannot be read";
  }
  base_id_ = id;
  return {};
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
  // The count column has to agree with the body because ThinnedOnce numbers records by that column
  // without decoding the group.
  if (why.empty() && static_cast<std::int64_t>(entries.size()) != count) {
    why = "it holds " + std::to_string(entries.size()) + " records, not " + std::to_string(count);
  }
  // Queries pick groups by first_at and last_at alone, so a record outside them could be missed by
  // one query and returned by another. One such record rejects the whole group.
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
  // A base row may have been rewritten since the previous query, so the cached one is dropped here
  // and read afresh when needed.
  base_id_ = 0;
  newest.reset();
  future = 0;
  latest = 0;
  {
    // The newest row that can be read: a damaged one is said and passed over.
    const std::string newest_sql =
        RowSql("WHERE data_id = ? AND stored_at BETWEEN ? AND ? ORDER BY stored_at DESC, id DESC;");
    SqliteStatement s(db_, newest_sql.c_str());
    // Counts the rows past the window by their columns, so one with an unreadable body is still
    // counted; in the groups below, only records that decode are.
    SqliteStatement ahead(db_,
                          "SELECT count(*), max(stored_at) FROM records WHERE data_id = ? AND "
                          "stored_at > ?;");
    if (!s.Ok() || !ahead.Ok()) return Failed("cannot read records");
    sqlite3_bind_int64(s.get(), 1, data_id);
    sqlite3_bind_int64(s.get(), 2, not_before);
    sqlite3_bind_int64(s.get(), 3, not_after);
    // Returning true after a damaged row moves on to the next older one; the first readable row
    // ends the walk, as the query runs newest first.
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          Record r;
          if (!Whole(row, r)) return true;
          newest = std::move(r);
          return false;
        })) {
      return Failed("cannot read records");
    }
    sqlite3_bind_int64(ahead.get(), 1, data_id);
    sqlite3_bind_int64(ahead.get(), 2, not_after);
    // The aggregate query yields one row even when nothing matches; max is then NULL, which reads
    // as 0 and leaves `latest` at 0.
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
    // Groups reaching past `not_after` are exempt, because their later records must still be
    // counted. The comparison is strict because a tie may be won by id: with the newest at 500, a
    // group ending at 500 is still decoded and one ending at 499 ends the walk.
    if (last_at <= not_after && newest && last_at < newest->stored_at) return false;
    if (!Decode(row, records)) return true;
    // A group may straddle either end of the window, so each record is tested by itself: later
    // ones add to `future`, earlier ones are ignored, and the rest compete with the row found
    // above.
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
  base_id_ = 0;
  if (count <= 0) return {};
  std::vector<Record> found;
  {
    // A parameter left unbound is NULL in SQLite, so without a `data_id` the first condition holds
    // for every row and all units are read.
    const std::string last_sql =
        RowSql("WHERE ?1 IS NULL OR data_id = ?1 ORDER BY id DESC LIMIT ?2;");
    SqliteStatement s(db_, last_sql.c_str());
    if (!s.Ok()) return Failed("cannot read records");
    if (data_id) sqlite3_bind_int64(s.get(), 1, *data_id);
    sqlite3_bind_int(s.get(), 2, count);
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          Record r;
          if (Whole(row, r)) found.push_back(std::move(r));
          return true;
        })) {
      return Failed("cannot read records");
    }
  }
  if (has_groups_) {
    // The `count` greatest ids found so far, least on top: once that many
    // are greater than a group's greatest id, no older group can matter.
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> top;
    // Keeps the heap at no more than `count` ids by dropping the least. With a count of 3 and 10,
    // 12, 15 held, adding 11 drops 10 and leaves 11 on top.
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
      // Relies on the groups coming by falling last_id. With a count of 3 and ids 41, 42, 43 held,
      // a group whose last_id is 42 is decoded, while one whose last_id is 40 ends the walk.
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
  // Sorted newest first so that the cut drops the oldest surplus; turning the list round before
  // cutting would drop the newest instead.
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
  base_id_ = 0;
  if (max_count <= 0 || from > to) return {};
  // Groups and rows found damaged on the way are left out and the records
  // numbered again without them: each is said once, and at most a few are.
  std::set<std::int64_t> damaged;  // group ids, and row ids as -id
  // A pass that met damage has numbered its records with a piece that is now left out, so the
  // numbering starts over. Each further pass needs at least one new id in `damaged`, and later
  // passes skip those ids, so the loop ends.
  for (;;) {
    const std::size_t before = damaged.size();
    if (std::string why = ThinnedOnce(data_id, from, to, max_count, damaged, out); !why.empty()) {
      return why;
    }
    if (damaged.size() == before) return {};
  }
}

// Works in four steps: list what overlaps the range, join pieces that overlap in time into spans,
// add up the counts, then walk the spans taking the record at each wanted number. Bodies are read
// only for joined or partly covered spans and for those a taken record falls in.
std::string RecordReader::ThinnedOnce(std::uint32_t data_id, std::int64_t from, std::int64_t to,
                                      int max_count, std::set<std::int64_t>& damaged,
                                      std::vector<Record>& out) {
  out.clear();
  // What the range holds, by the tables' columns alone: each whole row, and
  // each group with its times and count. Runs of them whose times overlap
  // (a clock set back) make one span, as does a group only partly in the
  // range: those are decoded now to number their records by (time, id);
  // any other group is counted by its column and decoded only if it holds
  // a record that is taken.
  struct Piece {
    std::int64_t first_at, last_at, first_id;
    std::int64_t group;  // 0: a row of `records`, `row` its id
    std::int64_t row;
    std::int64_t count;
    bool inside;  // every record of it lies in [from, to]
  };
  std::vector<Piece> pieces;
  {
    SqliteStatement s(db_,
                      "SELECT id, stored_at FROM records WHERE data_id = ?1 AND stored_at "
                      "BETWEEN ?2 AND ?3;");
    if (!s.Ok()) return Failed("cannot read records");
    sqlite3_bind_int64(s.get(), 1, data_id);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, to);
    if (!EachRow(s.get(), [&](sqlite3_stmt* row) {
          const std::int64_t id = sqlite3_column_int64(row, 0);
          const std::int64_t at = sqlite3_column_int64(row, 1);
          // A single row begins and ends at one time and the query has already confined it to the
          // range, hence the count of 1 and `inside` true.
          if (damaged.count(-id) == 0) pieces.push_back(Piece{at, at, id, 0, id, 1, true});
          return true;
        })) {
      return Failed("cannot read records");
    }
  }
  if (has_groups_) {
    SqliteStatement groups(db_,
                           "SELECT id, first_at, last_at, first_id, count FROM record_groups "
                           "WHERE data_id = ?1 AND last_at >= ?2 AND first_at <= ?3;");
    if (!groups.Ok()) return Failed("cannot read record groups");
    sqlite3_bind_int64(groups.get(), 1, data_id);
    sqlite3_bind_int64(groups.get(), 2, from);
    sqlite3_bind_int64(groups.get(), 3, to);
    if (!EachRow(groups.get(), [&](sqlite3_stmt* row) {
          const std::int64_t id = sqlite3_column_int64(row, 0);
          if (damaged.count(id) != 0) return true;
          Piece p{sqlite3_column_int64(row, 1),
                  sqlite3_column_int64(row, 2),
                  sqlite3_column_int64(row, 3),
                  id,
                  0,
                  sqlite3_column_int64(row, 4),
                  false};
          p.inside = p.first_at >= from && p.last_at <= to;
          pieces.push_back(p);
          return true;
        })) {
      return Failed("cannot read record groups");
    }
  }
  // Ordered by first time, so the pass that builds the spans need only compare each piece with the
  // latest end seen so far.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.first_at != b.first_at ? a.first_at < b.first_at : a.first_id < b.first_id;
  });

  // Spans: one piece counted by its columns, or records decoded and sorted.
  struct Span {
    std::size_t piece = 0;        // the one piece, when `decoded` is empty
    std::vector<Record> decoded;  // else the span's records in the range, in order
    bool lazy = true;
    std::int64_t count = 0;
  };
  const std::string one_group =
      std::string("SELECT ") + kGroupColumns + " FROM record_groups WHERE id = ?;";
  SqliteStatement group(db_, one_group.c_str());
  const std::string one_row = RowSql("WHERE id = ?;");
  SqliteStatement whole(db_, one_row.c_str());
  // Without the group table its statement cannot be prepared, which is accepted because no piece
  // then refers to a group.
  if (!whole.Ok() || (has_groups_ && !group.Ok())) return Failed("cannot read records");
  // The records of one piece, all of them; false when it is damaged (noted).
  std::vector<Record> records;
  // Returns 1 when read, 0 when damaged (the id is added to `damaged` and `into` is left empty),
  // and -1 when the step gives no row, which ends the whole query.
  auto read_piece = [&](const Piece& p, std::vector<Record>& into) -> int {
    into.clear();
    if (p.group == 0) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, and this
      // one is used again for each row.
      sqlite3_reset(whole.get());
      sqlite3_bind_int64(whole.get(), 1, p.row);
      if (sqlite3_step(whole.get()) != SQLITE_ROW) return -1;
      Record r;
      if (!Whole(whole.get(), r)) {
        damaged.insert(-p.row);
        return 0;
      }
      into.push_back(std::move(r));
      return 1;
    }
    sqlite3_reset(group.get());
    sqlite3_bind_int64(group.get(), 1, p.group);
    if (sqlite3_step(group.get()) != SQLITE_ROW) return -1;
    if (!Decode(group.get(), into)) {
      damaged.insert(p.group);
      return 0;
    }
    return 1;
  };
  auto by_time = [](const Record& a, const Record& b) {
    return a.stored_at != b.stored_at ? a.stored_at < b.stored_at : a.id < b.id;
  };
  std::vector<Span> spans;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t end = i + 1;
    std::int64_t last = pieces[i].last_at;
    bool exact = pieces[i].inside;
    // Pieces 100-200, 150-160, 180-300 and 400-400 give one span of the first three, as `last`
    // stays at 200 and then grows to 300, and one span of the fourth. Touching times join as well,
    // since equal times are ordered by id across pieces.
    while (end < pieces.size() && pieces[end].first_at <= last) {
      last = std::max(last, pieces[end].last_at);
      exact = false;
      ++end;
    }
    Span span;
    if (exact) {
      span.piece = i;
      span.count = pieces[i].count;
    } else {
      span.lazy = false;
      for (std::size_t k = i; k < end; ++k) {
        // A damaged piece adds nothing here and the pass goes on; the grown `damaged` set makes
        // Thinned run another.
        const int got = read_piece(pieces[k], records);
        if (got < 0) return Failed("cannot read records");
        for (Record& r : records) {
          if (r.stored_at >= from && r.stored_at <= to) span.decoded.push_back(std::move(r));
        }
      }
      std::sort(span.decoded.begin(), span.decoded.end(), by_time);
      span.count = static_cast<std::int64_t>(span.decoded.size());
    }
    spans.push_back(std::move(span));
    i = end;
  }
  std::int64_t total = 0;
  for (const Span& span : spans) total += span.count;
  if (total == 0) return {};
  const std::int64_t n = std::min<std::int64_t>(max_count, total);
  out.reserve(static_cast<std::size_t>(n));
  std::size_t at = 0;                    // the span of the next record taken
  std::int64_t span_start = 0;           // the number of its first record
  std::size_t read_span = spans.size();  // the lazy span whose records are in `records`
  for (std::int64_t k = 0; k < n; ++k) {
    // Division rounded up: 10 records thinned to 4 give numbers 0, 3, 5 and 8. When everything
    // fits, n equals total and the result is k itself. As n is at most total, the numbers rise
    // strictly and stay below total, so the walk over the spans goes forward and stops within the
    // last one.
    const std::int64_t wanted = (k * total + n - 1) / n;
    while (wanted >= span_start + spans[at].count) span_start += spans[at++].count;
    Span& span = spans[at];
    const auto rank = static_cast<std::size_t>(wanted - span_start);
    if (!span.lazy) {
      out.push_back(span.decoded[rank]);
      continue;
    }
    // Neighbouring numbers often fall in the same group, so its decoded records stay in `records`
    // until another undecoded span is needed. The starting value, spans.size(), matches no span.
    if (read_span != at) {
      const int got = read_piece(pieces[span.piece], records);
      if (got < 0) return Failed("cannot read records");
      // Empty text although `out` is incomplete: the id just added to `damaged` makes Thinned call
      // again, and that pass clears `out` first.
      if (got == 0) return {};  // damaged: numbered again without it
      // The count was read by an earlier query, so it is compared with what was decoded now;
      // `rank` is a valid index only if the two agree.
      if (static_cast<std::int64_t>(records.size()) != span.count)
        return Failed("cannot read records");
      // A group's records come back in the order they were encoded, which need not be time order,
      // while `rank` counts by time and then id.
      std::sort(records.begin(), records.end(), by_time);
      read_span = at;
    }
    out.push_back(records[rank]);
  }
  return {};
}

}  // namespace vedahost
