// The tables of the runner's history file, written out once: the store
// creates and migrates them, the read-only readers check the version before
// they look into them.
#pragma once

namespace history_schema {

// Kept in `PRAGMA user_version`.
// 1: records and alarm events (files without a version are this one).
// 2: alarm events carry value, message and whether they are the runner's own.
constexpr int kVersion = 2;

// The newest schema; every statement keeps an existing table as it is.
// `records`: one row per stored round of a unit, the unit's whole record.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  stored_at INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS records_by_unit ON records (data_id, stored_at);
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

}  // namespace history_schema
