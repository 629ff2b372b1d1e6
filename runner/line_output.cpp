#include "runner/line_output.h"

#include <unistd.h>

#include <cerrno>
#include <map>

namespace {

// Each thread's line in progress, per buffer.
thread_local std::map<const LineBuffer*, std::string> t_pending;

}  // namespace

LineBuffer::LineBuffer(Sink sink) : sink_(std::move(sink)) {
  // No put area: every character comes to overflow or xsputn, on the
  // writing thread, where it joins that thread's pending line.
  setp(nullptr, nullptr);
}

LineBuffer::~LineBuffer() {
  auto it = t_pending.find(this);
  if (it == t_pending.end()) return;
  std::string rest = std::move(it->second);
  t_pending.erase(it);
  if (!rest.empty()) sink_(rest + "\n");
}

void LineBuffer::Append(const char* s, std::size_t n) {
  std::string& pending = t_pending[this];
  for (std::size_t i = 0; i < n; ++i) {
    pending.push_back(s[i]);
    if (s[i] == '\n') {
      std::string line;
      line.swap(pending);
      sink_(line);
    }
  }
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
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
