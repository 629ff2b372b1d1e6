// Moving a unit's whole records into one compressed group.
#include <sqlite3.h>

#include <algorithm>

#include "runner/store/history_store.h"
#include "runner/store/record_group.h"

namespace vedahost {

// Takes a unit's oldest rows from `records`, decodes them and stores them again as one compressed
// row of `record_groups`. MakeGroup runs the two steps: ReadWhole fills `entries` with what could
// be decoded and `rows` with the id of every row read, then StoreGroup writes the former and
// deletes the latter. Errors come back as text, empty for success. Nothing here begins or commits,
// so the caller must hold a transaction around the insert and the deletes, as ConvertOnce does.
std::string HistoryStore::ReadWhole(std::uint32_t data_id, int limit,
                                    std::vector<record_group::Entry>& entries,
                                    std::vector<std::int64_t>& rows) {
  struct Row {
    record_group::Entry entry;
    int packed;
    std::int64_t base;
    std::vector<unsigned char> body;
  };
  std::vector<Row> read;
  sqlite3_reset(oldest_records_);
  sqlite3_bind_int64(oldest_records_, 1, data_id);
  sqlite3_bind_int(oldest_records_, 2, limit);
  int rc;
  while ((rc = sqlite3_step(oldest_records_)) == SQLITE_ROW) {
    Row row;
    row.entry.id = sqlite3_column_int64(oldest_records_, 0);
    row.entry.stored_at = sqlite3_column_int64(oldest_records_, 1);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(oldest_records_, 2));
    row.body.assign(blob, blob + sqlite3_column_bytes(oldest_records_, 2));
    row.packed = sqlite3_column_int(oldest_records_, 3);
    row.base = sqlite3_column_int64(oldest_records_, 4);
    // Noted before decoding, so that a row found unreadable is still deleted with the others and
    // not met again.
    rows.push_back(row.entry.id);
    read.push_back(std::move(row));
  }
  sqlite3_reset(oldest_records_);
  if (rc != SQLITE_DONE) return std::string("cannot read records: ") + sqlite3_errmsg(db_);
  // Those that stand alone first, then those stored against one of them (a
  // unit's waiting rows are grouped all at once, so the base is among them).
  std::map<std::int64_t, const std::vector<unsigned char>*> alone;
  std::vector<bool> good(read.size(), false);
  // Rows come by time, then id, so after a clock set back a base can sort behind a row stored
  // against it; a single pass would miss it.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < read.size(); ++i) {
      Row& row = read[i];
      if ((row.packed == 2) != (pass == 1)) continue;
      std::string why;
      if (row.packed == 0) {
        row.entry.record = std::move(row.body);
      } else if (row.packed == 1) {
        why = record_group::DecodeOne(row.body.data(), row.body.size(), nullptr, row.entry.record);
      } else {
        const auto base = alone.find(row.base);
        why = base == alone.end() ? "the record it is stored against cannot be read"
                                  : record_group::DecodeOne(row.body.data(), row.body.size(),
                                                            base->second, row.entry.record);
      }
      if (!why.empty()) {
        // Lost already: the group is made without it, and the row goes.
        Say("history file " + path_ + " is damaged: the record of data id " +
            std::to_string(data_id) + " stored at " + std::to_string(row.entry.stored_at) +
            " cannot be read (" + why + "): that round is left out");
        continue;
      }
      good[i] = true;
      // Points into `read`, which no longer grows and whose entries are moved out only after both
      // passes, so the pointer holds.
      if (row.packed != 2) alone[row.entry.id] = &row.entry.record;
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (good[i]) entries.push_back(std::move(read[i].entry));
  }
  return {};
}

std::string HistoryStore::StoreGroup(std::uint32_t data_id,
                                     const std::vector<record_group::Entry>& entries,
                                     const std::vector<std::int64_t>& rows) {
  int rc = SQLITE_DONE;
  // With no readable row there is no group to write, but the rows still go.
  if (!entries.empty()) {
    std::vector<unsigned char> body;
    if (std::string why = record_group::Encode(entries, body); !why.empty()) {
      return "cannot make a record group: " + why;
    }
    // Entries are ordered by time, so their ids need not rise: ids 7 and 5 at times 100 and 110
    // give first_id 5 and last_id 7.
    std::int64_t first_id = entries.front().id, last_id = first_id;
    std::int64_t first_at = entries.front().stored_at, last_at = first_at;
    for (const record_group::Entry& e : entries) {
      first_id = std::min(first_id, e.id);
      last_id = std::max(last_id, e.id);
      first_at = std::min(first_at, e.stored_at);
      last_at = std::max(last_at, e.stored_at);
    }
    sqlite3_reset(insert_group_);
    sqlite3_bind_int64(insert_group_, 1, data_id);
    sqlite3_bind_int64(insert_group_, 2, first_id);
    sqlite3_bind_int64(insert_group_, 3, last_id);
    sqlite3_bind_int64(insert_group_, 4, first_at);
    sqlite3_bind_int64(insert_group_, 5, last_at);
    sqlite3_bind_int64(insert_group_, 6, static_cast<std::int64_t>(entries.size()));
    // SQLITE_STATIC makes no copy: `body` must stay unchanged until the step below has run.
    sqlite3_bind_blob(insert_group_, 7, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    rc = sqlite3_step(insert_group_);
    sqlite3_reset(insert_group_);
    if (rc != SQLITE_DONE) {
      return std::string("cannot store a record group: ") + sqlite3_errmsg(db_);
    }
  }
  for (std::int64_t row : rows) {
    sqlite3_reset(delete_record_);
    sqlite3_bind_int64(delete_record_, 1, row);
    rc = sqlite3_step(delete_record_);
    if (rc != SQLITE_DONE) {
      sqlite3_reset(delete_record_);
      return std::string("cannot move records into a group: ") + sqlite3_errmsg(db_);
    }
  }
  sqlite3_reset(delete_record_);
  // Counts rows, not entries: with 2 of 128 unreadable, the group holds 126 records while the
  // count falls by 128.
  whole_records_.Add(data_id, -static_cast<std::int64_t>(rows.size()));
  // The unit's base may be among the rows just deleted, and a later record must not be stored
  // against it.
  if (!rows.empty()) ForgetBase(data_id);
  return {};
}

std::string HistoryStore::MakeGroup(std::uint32_t data_id) {
  std::vector<record_group::Entry> entries;
  std::vector<std::int64_t> rows;
  if (std::string why = ReadWhole(data_id, kGroupRecords, entries, rows); !why.empty()) {
    return why;
  }
  // Fewer rows than were counted is no error: the count is corrected and nothing moves. With the
  // count left too high, ConvertOnce would pick this unit again on each call.
  if (rows.size() < static_cast<std::size_t>(kGroupRecords)) {
    whole_records_.Set(data_id, static_cast<std::int64_t>(rows.size()));
    return {};
  }
  return StoreGroup(data_id, entries, rows);
}

}  // namespace vedahost
