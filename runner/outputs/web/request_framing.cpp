/*
 * Finds where one HTTP request ends while its bytes arrive in pieces of any size. Add appends to
 * the buffer; ReadHead looks for the empty line and settles how the body is delimited, then
 * ReadBody or ReadChunks waits for the rest. Each step returns kNeedMore until it has enough and
 * resumes from the kept positions at the next Add, and both kComplete and kRefused are final. On
 * completion the buffer is cut to exactly this request, with a chunked body still in its chunked
 * form. Limits are tested as soon as a size is known, before the body is waited for.
 */
#include "runner/outputs/web/request_framing.h"

#include <algorithm>
#include <cctype>

namespace vedahost {

namespace {

// A chunk-size line with its extensions, and a trailer line.
constexpr std::size_t kMaxChunkLine = 1024;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RequestFraming::RequestFraming(FramingLimits limits) : limits_(limits) {}

// True only between a complete head and a complete body, when the client asked to be told before
// sending it.
bool RequestFraming::WaitsForContinue() const {
  return state_ == State::kNeedMore && head_end_ != 0 && expect_continue_ && body_ != Body::kNone;
}

// Drops the bytes received so far, so a string_view into the buffer is dead after this call and
// callers must return at once.
RequestFraming::State RequestFraming::Refuse(int status, std::string why) {
  refusal_status_ = status;
  refusal_ = std::move(why);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return state_ = State::kRefused;
}

RequestFraming::State RequestFraming::Add(std::string_view bytes) {
  // Once complete or refused, further bytes are ignored.
  if (state_ != State::kNeedMore) return state_;
  // Framing bytes of a chunked body (sizes, line ends) come on top of the body.
  const std::size_t most = limits_.max_head + 2 * limits_.max_body + 4096;
  if (buffer_.size() + bytes.size() > most) {
    // The head may explain the refusal better than the total size, so what still fits is read
    // first: an overlong head gets 431 and a malformed one 400. Only when the head raises no
    // objection does 413 apply.
    if (head_end_ == 0) {
      buffer_.append(bytes.substr(0, most - buffer_.size()));
      if (ReadHead() != State::kNeedMore) return state_;
    }
    return Refuse(413, "the request is larger than " + std::to_string(most) + " bytes");
  }
  buffer_.append(bytes);
  if (head_end_ == 0 && ReadHead() != State::kNeedMore) return state_;
  // ReadHead also returns kNeedMore when it has found a good head, so head_end_ tells the two
  // cases apart.
  if (head_end_ == 0) return state_;
  return ReadBody();
}

RequestFraming::State RequestFraming::ReadHead() {
  // The head ends at an empty line: CR LF CR LF, or bare line feeds.
  std::size_t end = 0;
  // Starts where the last call stopped, so slow input is not scanned again. Looking back from the
  // line feed still finds an end split over two calls, such as CR LF CR and then LF.
  for (std::size_t i = scanned_; i < buffer_.size() && end == 0; ++i) {
    if (buffer_[i] != '\n') continue;
    if (i >= 1 && buffer_[i - 1] == '\n') end = i + 1;
    if (i >= 2 && buffer_[i - 1] == '\r' && buffer_[i - 2] == '\n') end = i + 1;
  }
  if (end == 0) {
    scanned_ = buffer_.size();
    if (buffer_.size() > limits_.max_head) {
      return Refuse(
          431, "the request head is larger than " + std::to_string(limits_.max_head) + " bytes");
    }
    return state_;
  }
  if (end > limits_.max_head) {
    return Refuse(431,
                  "the request head is larger than " + std::to_string(limits_.max_head) + " bytes");
  }
  const std::string_view head(buffer_.data(), end);
  if (head.find('\0') != std::string_view::npos) {
    return Refuse(400, "the request head holds a NUL byte");
  }
  bool length_seen = false;
  bool first = true;
  std::size_t start = 0;
  while (start < head.size()) {
    const std::size_t line_end = head.find('\n', start);
    std::string_view line = head.substr(start, line_end - start);
    start = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // One CR LF before the request line is skipped here. Two in a row already count as the end
      // of the head, which then has no request line and is refused below.
      if (first) continue;  // empty lines before the request line
      break;
    }
    if (first) {
      first = false;
      continue;  // the request line, read by the server
    }
    if (line.front() == ' ' || line.front() == '\t') {
      return Refuse(400, "a header is folded over lines");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Refuse(400, "a header line has no name");
    }
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      // 18 digits stay below 10^18, so stoull cannot overflow.
      if (!AllDigits(value) || value.size() > 18) {
        return Refuse(400, "Content-Length is not a plain decimal number");
      }
      const std::uint64_t given = std::stoull(std::string(value));
      // Repeating the same length is accepted; only differing values are refused.
      if (length_seen && given != length_) return Refuse(400, "Content-Length is given twice");
      length_seen = true;
      length_ = given;
    } else if (name == "transfer-encoding") {
      if (Lower(value) != "chunked") {
        return Refuse(501, "the only transfer coding taken is chunked");
      }
      if (body_ == Body::kChunked) return Refuse(400, "Transfer-Encoding is given twice");
      body_ = Body::kChunked;
    } else if (name == "expect") {
      expect_continue_ = Lower(value) == "100-continue";
    }
  }
  if (first) return Refuse(400, "the request has no request line");
  // Two ways to delimit the body could place its end differently, so the request is refused
  // instead of choosing one.
  if (body_ == Body::kChunked && length_seen) {
    return Refuse(400, "both Content-Length and Transfer-Encoding are given");
  }
  // Content-Length: 0 does not select kLength, as there is no body to wait for.
  if (body_ != Body::kChunked && length_seen && length_ > 0) body_ = Body::kLength;
  if (length_ > limits_.max_body) {
    return Refuse(413, "the body is larger than " + std::to_string(limits_.max_body) + " bytes");
  }
  head_end_ = end;
  pos_ = end;
  return state_;
}

RequestFraming::State RequestFraming::ReadBody() {
  switch (body_) {
    case Body::kNone:
      // Cuts off anything that arrived after the head.
      buffer_.resize(head_end_);
      return state_ = State::kComplete;
    case Body::kLength:
      if (buffer_.size() - head_end_ < length_) return state_;
      buffer_.resize(head_end_ + length_);
      return state_ = State::kComplete;
    case Body::kChunked:
      return ReadChunks();
  }
  return state_;
}

// On success `line` excludes its line end and pos_ moves past it. On false pos_ stays, so an
// unfinished line is read again from its start when more bytes come. `line` points into the buffer
// and must not be used after it changes.
bool RequestFraming::NextLine(std::size_t max_line, std::string_view& line, bool& too_long) {
  too_long = false;
  const std::size_t end = buffer_.find('\n', pos_);
  if (end == std::string::npos) {
    too_long = buffer_.size() - pos_ > max_line;
    return false;
  }
  line = std::string_view(buffer_).substr(pos_, end - pos_);
  if (line.size() > max_line) {
    too_long = true;
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = end + 1;
  return true;
}

RequestFraming::State RequestFraming::ReadChunks() {
  const std::string too_large =
      "the body is larger than " + std::to_string(limits_.max_body) + " bytes";
  // Each turn either consumes input and moves to the next part or returns, so the loop cannot spin
  // on an incomplete chunk.
  while (true) {
    std::string_view line;
    bool too_long = false;
    switch (chunk_) {
      case Chunk::kSize: {
        if (!NextLine(kMaxChunkLine, line, too_long)) {
          return too_long ? Refuse(400, "a chunk size line is too long") : state_;
        }
        // Extensions after a semicolon are ignored: "1a;x=y" gives 1 * 16 + 10 = 26.
        const std::string_view size = line.substr(0, line.find(';'));
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (char c : Trimmed(size)) {
          const int digit = HexDigit(c);
          if (digit < 0) return Refuse(400, "a chunk size is not a hexadecimal number");
          value = value * 16 + static_cast<std::uint64_t>(digit);
          // Eight digits keep the value below 2^32, so neither it nor the sum below can wrap.
          // Leading zeros count as digits.
          if (++digits > 8) return Refuse(413, too_large);
        }
        if (digits == 0) return Refuse(400, "a chunk size is missing");
        // Tested on the announced size, before any of the chunk's data is waited for.
        if (body_bytes_ + value > limits_.max_body) return Refuse(413, too_large);
        chunk_left_ = value;
        chunk_ = value == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      }
      case Chunk::kData: {
        // The 2 is for the closing CR LF: a chunk of 5 bytes needs 7 in the buffer before it is
        // taken.
        if (buffer_.size() - pos_ < chunk_left_ + 2) return state_;
        pos_ += chunk_left_;
        if (buffer_.compare(pos_, 2, "\r\n") != 0) {
          return Refuse(400, "a chunk does not end with CR LF");
        }
        pos_ += 2;
        body_bytes_ += chunk_left_;
        chunk_ = Chunk::kSize;
        break;
      }
      case Chunk::kTrailer: {
        if (!NextLine(kMaxChunkLine, line, too_long)) {
          return too_long ? Refuse(400, "a trailer line is too long") : state_;
        }
        // The empty line ends the request; trailer lines before it are passed over but stay in the
        // buffer, and bytes after it are cut off.
        if (line.empty()) {
          buffer_.resize(pos_);
          return state_ = State::kComplete;
        }
        break;
      }
    }
  }
}

}  // namespace vedahost
