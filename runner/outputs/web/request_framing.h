// Where one HTTP/1.1 request ends, found as its bytes arrive: the head up to
// its empty line, then a body of Content-Length bytes or in chunks. The head
// and the body are held to limits while they arrive, chunked bodies counted
// chunk by chunk, so that a request too large is refused before it is whole
// and memory never grows past the limits. Knows nothing of sockets; one
// instance per connection, not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vedahost {

struct FramingLimits {
  std::size_t max_head = 16 * 1024;  // request line and headers
  std::size_t max_body = 16 * 1024;  // the body's own bytes, chunked or not
};

class RequestFraming {
 public:
  enum class State { kNeedMore, kComplete, kRefused };

  explicit RequestFraming(FramingLimits limits = {});

  // Takes the next bytes received. Bytes after a complete request (a
  // pipelined request) are ignored: a connection carries one request.
  State Add(std::string_view bytes);

  State state() const { return state_; }
  // The complete request, head and body as received.
  const std::string& request() const { return buffer_; }
  // Once refused: the status to answer with (400, 413, 431, 501) and why.
  int refusal_status() const { return refusal_status_; }
  const std::string& refusal() const { return refusal_; }
  // The head is whole, carries "Expect: 100-continue" and its body is yet to come.
  bool WaitsForContinue() const;
  bool HeadComplete() const { return head_end_ != 0; }

 private:
  enum class Body { kNone, kLength, kChunked };
  enum class Chunk { kSize, kData, kTrailer };

  State Refuse(int status, std::string why);
  State ReadHead();
  State ReadBody();
  State ReadChunks();
  // The next line from `pos_` (without its line end), if whole; a line longer
  // than `max_line` refuses the request.
  bool NextLine(std::size_t max_line, std::string_view& line, bool& too_long);

  FramingLimits limits_;
  std::string buffer_;
  State state_ = State::kNeedMore;
  int refusal_status_ = 0;
  std::string refusal_;
  std::size_t scanned_ = 0;   // where the search for the head's end goes on
  std::size_t head_end_ = 0;  // just past the head's empty line; 0 until found
  Body body_ = Body::kNone;
  std::uint64_t length_ = 0;
  bool expect_continue_ = false;
  // Chunked bodies: where parsing stands, the chunk's bytes still to come and
  // the body's bytes so far.
  Chunk chunk_ = Chunk::kSize;
  std::size_t pos_ = 0;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace vedahost
