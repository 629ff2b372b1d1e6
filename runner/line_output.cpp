#include "runner/line_output.h"

namespace {

// Each thread's line in progress.
thread_local std::string t_pending;

}  // namespace

LineOutput::LineOutput(std::ostream& stream) : stream_(stream), target_(stream.rdbuf()) {
  // No put area: every character comes to overflow or xsputn, on the
  // writing thread, where it joins that thread's pending line.
  setp(nullptr, nullptr);
  stream_.rdbuf(this);
}

LineOutput::~LineOutput() {
  if (!t_pending.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_->sputn(t_pending.data(), static_cast<std::streamsize>(t_pending.size()));
    t_pending.clear();
  }
  target_->pubsync();
  stream_.rdbuf(target_);
}

void LineOutput::Append(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    t_pending.push_back(s[i]);
    if (s[i] == '\n') {
      std::lock_guard<std::mutex> lock(mutex_);
      target_->sputn(t_pending.data(), static_cast<std::streamsize>(t_pending.size()));
      target_->pubsync();
      t_pending.clear();
    }
  }
}

LineOutput::int_type LineOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  Append(&ch, 1);
  return c;
}

std::streamsize LineOutput::xsputn(const char* s, std::streamsize n) {
  Append(s, static_cast<std::size_t>(n));
  return n;
}

int LineOutput::sync() {
  // Only whole lines go out; a flush in mid-line waits for the line's end.
  return 0;
}
