// vedahost's look-back commands on a history file.
#pragma once

#include <optional>
#include <string>

// `vedahost history`: the stored records as data documents, oldest first,
// one JSON line each: {"unit": ID, "stored_at": TIME, "document": DOCUMENT}.
// The document's "更新时间" is the time the record was completed. Exit status
// 1, with one line, when the file cannot be read or holds no records (of
// that data id).
int PrintHistory(const std::string& history, const std::string& plugin,
                 std::optional<unsigned int> data_id, int last);

// `vedahost alarms`: the alarms active now and the recent alarm events, with
// their details (a threshold alarm's value text and message; the runner's own
// alarms marked as such). Exit status 1, with one line, when the file cannot
// be read.
int PrintAlarms(const std::string& history, int last);
