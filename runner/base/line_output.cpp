#include "runner/base/line_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vedahost {

LineBuffer::LineBuffer(Sink sink, Wanted wanted) : sink_(std::move(sink)), wanted_(wanted) {
  // No put area: every character comes to overflow or xsputn, on the
  // writing thread, where it joins that thread's pending line.
  setp(nullptr, nullptr);
}

LineBuffer::~LineBuffer() {
  // Unfinished lines of any thread (there are no writers left).
  for (auto& [thread, rest] : pending_) {
    if (!rest.empty()) sink_(rest + "\n");
  }
}

void LineBuffer::Append(const char* s, std::size_t n) {
  std::vector<std::string> lines;
  {
    const std::thread::id thread = std::this_thread::get_id();
    MutexLock lock(mutex_);
    auto it = pending_.find(thread);
    if (it == pending_.end()) {
      // A line starts here: its text is dropped while nobody wants it.
      if (wanted_ != nullptr && !wanted_()) return;
      it = pending_.emplace(thread, std::string()).first;
    }
    std::string& pending = it->second;
    const char* end = s + n;
    for (const char* from = s; from < end;) {
      const char* line_end = static_cast<const char*>(std::memchr(from, '\n', end - from));
      if (line_end == nullptr) {
        pending.append(from, end);
        break;
      }
      pending.append(from, line_end + 1);
      lines.push_back(std::move(pending));
      pending.clear();
      from = line_end + 1;
    }
    if (pending.empty()) pending_.erase(it);
  }
  // Outside the lock: a sink may write to another stream, or to this one.
  for (const std::string& line : lines) sink_(line);
}

LineBuffer::int_type LineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Append(&ch, 1);
  return c;
}

std::streamsize LineBuffer::xsputn(const char* s, std::streamsize n) {
  Append(s, static_cast<std::size_t>(n));
  return n;
}

void FdLineSink::Write(const std::string& line) {
  MutexLock lock(mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vedahost
