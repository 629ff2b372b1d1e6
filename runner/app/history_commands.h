// vedahost's look-back commands on a history file.
#pragma once

#include <optional>
#include <string>

#include "runner/config/options.h"

namespace vedahost {

// `vedahost history`: the stored records, oldest first: the last `last`, or
// those stored in [from, to] (of one data id; thinned evenly to `last` when
// it is given). As JSON, a line each: {"unit": ID, "stored_at": TIME,
// "document": DOCUMENT}, the document's "更新时间" being the time the record
// was completed. As CSV (RFC 4180), a header "time,data_id,SIGNAL,..." and a
// row per record: the local time it was stored, its data id and each
// signal's value, numbers at the signal's own precision. Exit status 1, with
// one line, when the file cannot be read or holds no records (of that data
// id); 2 for a range without a data id or a signal the document lacks.
int PrintHistory(const std::string& history, const std::string& plugin,
                 const LookBackOptions& query);

// `vedahost alarms`: the alarms active now and the recent alarm events, with
// their details (a threshold alarm's value text and message; the runner's own
// alarms marked as such). Exit status 1, with one line, when the file cannot
// be read.
int PrintAlarms(const std::string& history, int last);

}  // namespace vedahost
