// The tables of the runner's history file, written out once: the store
// creates and migrates them, the read-only readers check the version before
// they look into them.
#pragma once

namespace vedahost {

namespace history_schema {

// Kept in `PRAGMA user_version`.
// 1: records and alarm events (files without a version are this one).
// 2: alarm events carry value, message and whether they are the runner's own.
// 3: records are kept compactly in groups (record_groups); `records` holds
//    only each unit's newest ones until they make a group. A file of version 2
//    is read as it is (its records are all in `records`) and converted, a
//    group at a time, when it is opened for writing.
// 4: groups of kGroupRecords (128) records, laid out by packed columns
//    where that is smaller (record_group.h); a row of `records` may be
//    packed (`packed`, `base`). Groups of version 3 (64 records, byte
//    columns) and whole rows are read as they are, so a file of version 3
//    is converted by adding the two columns; its whole rows make groups of
//    the new form as they are written on.
constexpr int kVersion = 4;

// How many records of a unit make a group: at a 1 s interval a group closes
// every 128 s, and a damaged group costs these many rounds at most. 128
// rather than 64: the key record and the group's header weigh half as much
// a round (28.2 → 23.9 bytes of body a round at vedasim's default drift);
// 256 would give 21.5 and cost twice the rounds when damaged and twice the
// decoding for the newest record.
constexpr int kGroupRecords = 128;

// The newest schema; every statement keeps an existing table as it is.
// `records`: one row per stored round of a unit, the unit's record: whole
// (`packed` 0), one zstd frame of it (1), or its byte-wise differences
// (modulo 256) from the record of row `base`, a row of the same unit packed
// 0 or 1 and grouped with it, as runs with a CRC-32 of the record (2;
// record_group.h);
// the writer moves a unit's oldest kGroupRecords rows into one row of
// `record_groups` (record_group.h) once it has that many, so it holds fewer
// than that per unit, apart from a file still being converted.
// `record_groups`: the ids and times the records had in `records` are kept
// in the body; the columns say the group's unit, its least and greatest id
// and time (stored_at) and how many records it holds.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  record BLOB NOT NULL,
  packed INTEGER NOT NULL DEFAULT 0,
  base INTEGER);
CREATE INDEX IF NOT EXISTS records_by_unit ON records (data_id, stored_at);
CREATE INDEX IF NOT EXISTS records_by_base ON records (base) WHERE base IS NOT NULL;
CREATE TABLE IF NOT EXISTS record_groups (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  count INTEGER NOT NULL,
  body BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS record_groups_by_time ON record_groups (data_id, last_at);
CREATE INDEX IF NOT EXISTS record_groups_by_id ON record_groups (data_id, last_id);
CREATE INDEX IF NOT EXISTS record_groups_by_age ON record_groups (last_id);
CREATE TABLE IF NOT EXISTS alarm_events (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  alarm_id TEXT NOT NULL,
  name TEXT NOT NULL,
  active INTEGER NOT NULL,
  at INTEGER NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  runner INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS alarm_events_by_alarm ON alarm_events (data_id, alarm_id, name);
)";

// Version 1 to 2: alarm events gain their details.
constexpr const char* kDetailsColumns = R"(
ALTER TABLE alarm_events ADD COLUMN value TEXT NOT NULL DEFAULT '';
ALTER TABLE alarm_events ADD COLUMN message TEXT NOT NULL DEFAULT '';
ALTER TABLE alarm_events ADD COLUMN runner INTEGER NOT NULL DEFAULT 0;
)";

// Version 3 (or older) to 4: a row of `records` says how it is packed.
constexpr const char* kPackedColumns = R"(
ALTER TABLE records ADD COLUMN packed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE records ADD COLUMN base INTEGER;
)";

}  // namespace history_schema

}  // namespace vedahost
