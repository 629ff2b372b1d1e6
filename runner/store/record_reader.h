// Reads stored records out of the history file's two record tables (see
// history_schema.h): the records of `records` (whole or packed, a packed one
// perhaps against its base in the same table) and the compact groups of
// `record_groups` (a file of version 2 has none yet), as one history in which
// every record keeps the id and time it was stored under.
//
// A group that cannot be decoded (or a packed row) is passed over: its records are left out of
// every answer, and it is said once per reader through the reporter, naming
// the file, the unit, the group's times and how many rounds it held. A read
// that fails in SQLite returns why instead.
//
// Works on a connection its caller owns and holds: not thread-safe. Reads of
// two tables are consistent when the caller runs them in one transaction or
// is the only writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vedahost {

class RecordReader {
 public:
  struct Record {
    std::uint32_t data_id = 0;
    std::int64_t id = 0;         // the order records were written in
    std::int64_t stored_at = 0;  // calendar seconds
    std::vector<unsigned char> record;
  };
  using Reporter = std::function<void(const std::string& line)>;

  RecordReader(std::string path, Reporter reporter)
      : path_(std::move(path)), reporter_(std::move(reporter)) {}

  // Takes the connection and looks which tables it has. Empty text or why.
  [[nodiscard]] std::string Attach(sqlite3* db);

  // The newest record (greatest stored_at, then id) of the unit stored in
  // [not_before, not_after]; `future` counts its records stamped after
  // `not_after`, `latest` is the greatest such stamp. Reads the unit's
  // newest rows and groups only: the same cost whatever the file's size.
  [[nodiscard]] std::string Newest(std::uint32_t data_id, std::int64_t not_before,
                                   std::int64_t not_after, std::optional<Record>& newest,
                                   std::int64_t& future, std::int64_t& latest);

  // The last `count` records written (by id), oldest first; of one unit, or
  // of all when `data_id` is empty.
  [[nodiscard]] std::string Last(std::optional<std::uint32_t> data_id, int count,
                                 std::vector<Record>& out);

  // The unit's records stored in [from, to] thinned to `max_count` points:
  // numbered 0 .. C-1 by (stored_at, id), all when C <= max_count, else
  // exactly record ceil(k * C / max_count) for k = 0 .. max_count-1. Oldest
  // first.
  [[nodiscard]] std::string Thinned(std::uint32_t data_id, std::int64_t from, std::int64_t to,
                                    int max_count, std::vector<Record>& out);

 private:
  std::string Failed(const char* what) const;
  // One numbering of Thinned's records, leaving out the groups and rows in
  // `damaged` and adding those it finds damaged.
  [[nodiscard]] std::string ThinnedOnce(std::uint32_t data_id, std::int64_t from, std::int64_t to,
                                        int max_count, std::set<std::int64_t>& damaged,
                                        std::vector<Record>& out);
  // A query of `records` whose columns are data_id, id, stored_at, record,
  // packed, base (0 and NULL in a file older than those); `rest` follows
  // FROM.
  std::string RowSql(const char* rest) const;
  // The record in the current row of such a query; false, said once, when
  // it is packed and damaged, or stored against a record that is.
  bool Whole(sqlite3_stmt* s, Record& r);
  // Reads the record of row `id` (packed 0 or 1) into base_record_, unless it
  // is there already; empty text or why not.
  std::string Base(std::int64_t id);
  // Decodes the group in the current row of `s` (columns: id, data_id,
  // first_at, last_at, count, body); false, said once, when it is damaged.
  bool Decode(sqlite3_stmt* s, std::vector<Record>& out);

  std::string path_;
  Reporter reporter_;
  sqlite3* db_ = nullptr;
  bool has_groups_ = false;
  bool has_packed_ = false;   // rows of `records` say whether they are packed
  std::int64_t base_id_ = 0;  // the row whose record base_record_ is, 0: none
  std::vector<unsigned char> base_record_;
  std::set<std::int64_t> said_;  // damaged groups (their ids) and rows (-id) already said
};

}  // namespace vedahost
