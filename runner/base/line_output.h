// Output shared by the port threads, whole lines at a time.
//
// The driver and the runner write lines from several port threads. A
// LineBuffer, used as a stream's buffer, keeps each thread's text until its
// line is complete and then hands the whole line to its sink, so that a
// line is never split by another thread's output. An FdLineSink writes such
// lines to a file descriptor, each in one piece under its own lock.
#pragma once

#include <functional>
#include <map>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "runner/base/mutex.h"

namespace vedahost {

class LineBuffer : public std::streambuf {
 public:
  // Called with each whole line, its '\n' included, on the writing thread.
  using Sink = std::function<void(const std::string& line)>;
  // Asked on the writing thread before a line starts: false drops the line's
  // text unread (nobody would see it), so its writer pays only for the call.
  using Wanted = bool (*)();

  explicit LineBuffer(Sink sink, Wanted wanted = nullptr);
  // A line the destroying thread left unfinished is handed over with a '\n'.
  ~LineBuffer() override;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // Only whole lines go out; a flush in mid-line waits for the line's end.
  int sync() override { return 0; }

 private:
  void Append(const char* s, std::size_t n) EXCLUDES(mutex_);

  Sink sink_;
  Wanted wanted_;
  Mutex mutex_;
  // Each thread's unfinished line.
  std::map<std::thread::id, std::string> pending_ GUARDED_BY(mutex_);
};

class FdLineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}

  // Writes `line` whole (retrying short writes). A reader that went away
  // (EPIPE) is not an error here: SIGPIPE stops the run.
  void Write(const std::string& line) EXCLUDES(mutex_);

 private:
  int fd_;
  Mutex mutex_;  // one line's writes at a time
};

}  // namespace vedahost
