/*
 * Plays a Modbus TCP unit in memory behind the ByteStream interface. Written bytes collect until
 * they hold whole frames; each frame is recorded as a request and, unless the script withholds it,
 * answered from the scripted unit into a queue that Read empties. An eventfd takes the place of
 * the socket and is readable just while replies wait, so a caller that polls the descriptor wakes
 * as it would on a connection. One mutex guards buffers, script and record, which lets a test
 * change or inspect them while another thread uses the stream.
 */
#include "tests/support/fake_byte_stream.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kHeader = 7;  // transaction, protocol, length, unit

int U16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

void PutU16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The request a PDU carries; false when it is none this unit knows.
bool ParseRequest(const std::uint8_t* pdu, std::size_t length, ModbusRequest& request) {
  // Function, address and one 16-bit field are the least that a known request has; the reads up to
  // pdu[4] rely on this.
  if (length < 5) return false;
  request.function = pdu[0];
  request.address = U16(pdu + 1);
  switch (request.function) {
    case modbus_pdu::kReadBits:
    case modbus_pdu::kReadRegisters:
      request.count = U16(pdu + 3);
      return length == 5;
    case modbus_pdu::kWriteRegister:
      request.count = 1;
      request.values = {static_cast<std::uint16_t>(U16(pdu + 3))};
      return length == 5;
    case modbus_pdu::kWriteRegisters: {
      if (length < 6) return false;
      request.count = U16(pdu + 3);
      // Both lengths have to agree with the register count: two registers need a byte count of 4
      // and a PDU of 10 bytes.
      if (pdu[5] != 2 * request.count || length != 6u + pdu[5]) return false;
      for (int i = 0; i < request.count; ++i) {
        request.values.push_back(static_cast<std::uint16_t>(U16(pdu + 6 + 2 * i)));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

FakeByteStream::FakeByteStream(ScriptedUnit unit)
    : ByteStream("tcp://fake-unit:502"), unit_(std::move(unit)) {}

FakeByteStream::~FakeByteStream() { Close(); }

void FakeByteStream::DropNext(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drops_left_ = count;
}

void FakeByteStream::FallSilentAfter(int answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_left_ = answered;
}

void FakeByteStream::RefuseWritesWith(std::uint8_t exception) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_exception_ = exception;
}

std::vector<FakeByteStream::Seen> FakeByteStream::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

bool FakeByteStream::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return seen_changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
}

int FakeByteStream::Opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

std::string FakeByteStream::Open(const Waiter&, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Opening an open stream changes nothing and is not counted, so Opens() tells how often a
  // connection was really made.
  if (event_fd_ >= 0) return {};
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) return std::string("cannot make an eventfd: ") + std::strerror(errno);
  ++opens_;
  return {};
}

void FakeByteStream::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event_fd_ >= 0) close(event_fd_);
  event_fd_ = -1;
  // A connection's bytes end with it.
  received_.clear();
  replies_.clear();
}

int FakeByteStream::Descriptor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_fd_;
}

ByteStream::Io FakeByteStream::Write(const std::uint8_t* data, std::size_t size, std::size_t& count,
                                     int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event_fd_ < 0) {
    error = EBADF;
    return Io::kFailed;
  }
  received_.insert(received_.end(), data, data + size);
  count = size;
  const bool had_replies = !replies_.empty();
  AnswerFrames();
  // Signals only when the queue goes from empty to filled. Read clears the signal once, when the
  // queue runs empty, and that read resets the eventfd's counter to 0.
  if (!had_replies && !replies_.empty()) {
    const std::uint64_t one = 1;
    if (write(event_fd_, &one, sizeof one) != sizeof one) {
      ADD_FAILURE() << "cannot signal a reply: " << std::strerror(errno);
    }
  }
  return Io::kDone;
}

ByteStream::Io FakeByteStream::Read(std::uint8_t* into, std::size_t capacity, std::size_t& count,
                                    int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event_fd_ < 0) {
    error = EBADF;
    return Io::kFailed;
  }
  if (replies_.empty()) return Io::kWouldBlock;
  // A small capacity gets only part of a reply; the rest stays queued and the descriptor stays
  // readable.
  count = std::min(capacity, replies_.size());
  std::memcpy(into, replies_.data(), count);
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<long>(count));
  if (replies_.empty()) {
    // Nothing waits: the descriptor is no longer readable.
    std::uint64_t pending = 0;
    if (read(event_fd_, &pending, sizeof pending) != sizeof pending) {
      ADD_FAILURE() << "cannot clear the reply signal: " << std::strerror(errno);
    }
  }
  return Io::kDone;
}

std::string FakeByteStream::ReadFailure(Io io, int error) const {
  return io == Io::kClosed ? "the fake unit closed the connection"
                           : std::string("the fake unit failed: ") + std::strerror(error);
}

// Runs with mutex_ held by Write and must not lock it again. One write may bring several frames or
// part of one; an incomplete frame stays in received_ for the next write.
void FakeByteStream::AnswerFrames() {
  while (received_.size() >= kHeader) {
    const int length = U16(received_.data() + 4);
    // The length field counts the unit id, the header's last byte, hence the minus 1: a read
    // request has a 5-byte PDU and length 6, and takes 12 bytes in all.
    const std::size_t whole = kHeader - 1 + static_cast<std::size_t>(length);
    // A length below 2 would leave no function code, which is read below at received_[kHeader].
    if (U16(received_.data() + 2) != 0 || length < 2) {
      ADD_FAILURE() << "a request that is not a Modbus TCP frame";
      received_.clear();
      return;
    }
    if (received_.size() < whole) return;
    Seen seen;
    seen.unit = received_[6];
    const bool known = ParseRequest(received_.data() + kHeader, whole - kHeader, seen.request);
    EXPECT_TRUE(known) << "a request PDU the unit does not know, function "
                       << static_cast<int>(received_[kHeader]);
    // The reply keeps the request's transaction id and protocol.
    std::vector<std::uint8_t> frame(received_.begin(), received_.begin() + 4);
    // Has to come after the parse and the copy of the first four bytes, which both read from this
    // buffer.
    received_.erase(received_.begin(), received_.begin() + static_cast<long>(whole));
    // Recorded before the script decides on an answer, so dropped requests also show in Requests()
    // and wake WaitForRequests.
    seen_.push_back(seen);
    seen_changed_.notify_all();
    if (!known || !Answers()) continue;
    const std::vector<std::uint8_t> pdu = ReplyPdu(seen.request);
    PutU16(frame, static_cast<int>(pdu.size() + 1));
    frame.push_back(static_cast<std::uint8_t>(seen.unit));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    replies_.insert(replies_.end(), frame.begin(), frame.end());
  }
}

// Drops come first and do not use up answers: after DropNext(1) and FallSilentAfter(2), the first
// request is dropped, the next two are answered and the rest meet silence. A negative
// answers_left_ sets no limit.
bool FakeByteStream::Answers() {
  if (drops_left_ > 0) {
    --drops_left_;
    return false;
  }
  if (answers_left_ == 0) return false;
  if (answers_left_ > 0) --answers_left_;
  return true;
}

std::vector<std::uint8_t> FakeByteStream::ReplyPdu(const ModbusRequest& request) const {
  // Only writes are refused, and without asking the unit; reads still get their normal reply.
  if (request.IsWrite() && write_exception_ != 0) {
    return {static_cast<std::uint8_t>(request.function | modbus_pdu::kExceptionFlag),
            write_exception_};
  }
  return unit_.Reply(request);
}
