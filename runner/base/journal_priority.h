// vedahost's lines on the journal, with their priority.
//
// When systemd connects standard error to the journal it names that stream
// in JOURNAL_STREAM ("DEVICE:INODE"), and a line that starts with "<N>" is
// stored at syslog priority N (3 error, 4 warning, 5 notice, 6 info). The
// runner's lines are errors unless a table names them warnings or notices;
// the driver's own diagnostic lines (not starting with "vedahost: ") are
// info. Anywhere else (a terminal, a pipe, a file) the lines stay unchanged.
#pragma once

#include <string>

#include "runner/base/line_output.h"

namespace vedahost {

// The priority the journal should give `line`, one of the values above.
int JournalPriority(const std::string& line);

// Whether standard error is the stream JOURNAL_STREAM names (read once).
bool StandardErrorIsJournal();

// "<N>" for `line` when standard error is the journal, otherwise empty.
std::string JournalPrefix(const std::string& line);

// Whole lines to a file descriptor (standard error), each after its
// JournalPrefix. Thread-safe, as FdLineSink.
class JournalLineSink {
 public:
  explicit JournalLineSink(int fd) : sink_(fd) {}
  void Write(const std::string& line) { sink_.Write(JournalPrefix(line) + line); }

 private:
  FdLineSink sink_;
};

}  // namespace vedahost
