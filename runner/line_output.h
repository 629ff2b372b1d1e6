// Standard output shared by the unit threads, whole lines at a time.
//
// The driver and the runner both write lines to std::cout from several port
// threads. Installed as std::cout's buffer, this keeps each thread's text
// until its line is complete and then writes the line in one piece, so that
// a trace or document line is never split by another thread's output.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

class LineOutput : public std::streambuf {
 public:
  // Takes over `stream`'s output; the old buffer is put back on destruction.
  explicit LineOutput(std::ostream& stream);
  ~LineOutput() override;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void Append(const char* s, std::size_t n);

  std::ostream& stream_;
  std::streambuf* target_;
  std::mutex mutex_;
};
