/*
 * Carries out one Modbus request at a time over a byte stream, sending it again after a failed
 * attempt until the retries are spent. Transact opens the stream and judges the reply PDU;
 * AttemptOnce encodes and sends one frame, then alternates between the framing's look at the input
 * and Receive. Both share the buffer of bytes received but not yet taken, which can outlast an
 * attempt. After a fault, Recover closes or drains the stream so that the next attempt starts in a
 * known state. Waits go through the waiter, so a stop of the run can end them early.
 */
#include "runner/link/modbus_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "runner/link/mbap_framing.h"
#include "runner/link/rtu_framing.h"
#include "runner/link/serial_device.h"
#include "runner/link/tcp_socket.h"

namespace vedahost {

namespace {

constexpr std::size_t kReadChunk = 512;  // more than the longest frame

std::string Plural(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

ModbusLink::ModbusLink(std::unique_ptr<ByteStream> stream, std::unique_ptr<Framing> framing,
                       int unit)
    : stream_(std::move(stream)), framing_(std::move(framing)), unit_(unit) {}

ModbusLink ModbusLink::Over(const Transport& transport, int unit) {
  if (const auto* tcp = std::get_if<TcpEndpoint>(&transport)) {
    return Tcp(tcp->host, tcp->port, unit);
  }
  if (const auto* rtu = std::get_if<RtuOverTcp>(&transport)) {
    // The socket says nothing of the serial side's rate: a frame's end is
    // judged as on a line at 9600 baud, 8N1, the slowest common one.
    return ModbusLink(std::make_unique<TcpSocket>(*rtu),
                      std::make_unique<RtuFraming>(kRtuOverTcpBaud, 10), unit);
  }
  // The last alternative is taken without a test: std::get throws std::bad_variant_access if the
  // transport holds anything else.
  const SerialLine& line = std::get<SerialLine>(transport);
  return Rtu(line.device, line.baud, line.parity, line.data_bits, line.stop_bits, unit);
}

ModbusLink ModbusLink::Tcp(const std::string& host, int port, int unit) {
  return ModbusLink(std::make_unique<TcpSocket>(TcpEndpoint{host, port}),
                    std::make_unique<MbapFraming>(), unit);
}

ModbusLink ModbusLink::Rtu(const std::string& device, int baud, char parity, int data_bits,
                           int stop_bits, int unit) {
  if (device.empty() || baud <= 0) {
    throw std::runtime_error("cannot set up Modbus RTU on " + device + ": " +
                             std::strerror(EINVAL));
  }
  // Start bit, data bits, an optional parity bit and stop bits: 8N1 gives 1 + 8 + 0 + 1 = 10, 8E1
  // gives 11. The framing gets this with the rate, as a character's time on the line depends on
  // both.
  const int bits_per_character = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  return ModbusLink(
      std::make_unique<SerialDevice>(SerialLine{device, baud, parity, data_bits, stop_bits}),
      std::make_unique<RtuFraming>(baud, bits_per_character), unit);
}

std::string ModbusLink::Open() { return stream_->Open(waiter_, timeout_ms_); }

void ModbusLink::Close() {
  // Its number may come back as another descriptor: the waiter's host
  // (an event loop keeps it watched) lets go of it first.
  waiter_.Forget(stream_->Descriptor());
  stream_->Close();
  // A piece of a frame from the old connection must not be joined to the first bytes of the next
  // one.
  input_.clear();
}

ModbusLink::Result ModbusLink::Transact(const ModbusRequest& request,
                                        std::vector<std::uint8_t>& reply) {
  // The PDU is built once for all attempts, but AttemptOnce frames it anew each time. With MBAP
  // each attempt so has its own transaction id, and a late reply to the first attempt is dropped
  // as foreign during the second.
  const std::vector<std::uint8_t> pdu_out = modbus_pdu::BuildRequest(request);
  // The request as messages name it, made only for one (most exchanges
  // need none).
  const auto what = [&request] {
    return std::string(request.Name()) + " " + std::to_string(request.address) + " (" +
           std::to_string(request.count) + ")";
  };
  Result result;
  const auto stopped = [&] {
    reply.clear();
    result.outcome = Outcome::kStopped;
    result.why = "the run was stopped (" + what() + ", " + Describe() + ")";
    return result;
  };
  std::vector<std::uint8_t>& pdu = pdu_;
  Attempt last = Attempt::kTimeout;
  std::string why;
  // The first try is not a retry: with retries_ at 2, up to three attempts are made. Only a
  // timeout, a discarded reply or a stream lost during the exchange leads to another round; other
  // outcomes return at once.
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    if (waiter_.Stopped()) return stopped();
    // Asked for before every attempt, since recovery from the previous one may have closed the
    // stream. A failure to open ends the request without using the remaining retries, and is not
    // counted as an attempt.
    if (std::string failed = Open(); !failed.empty()) {
      // A stop can also make Open fail; it is reported as a stop, not as a lost link.
      if (waiter_.Stopped()) return stopped();
      result.outcome = Outcome::kLost;
      result.why = failed;
      return result;
    }
    if (gap_ms_ > 0 && !waiter_.SleepUntil(Clock::now() + std::chrono::milliseconds(gap_ms_))) {
      return stopped();
    }
    ++result.attempts;
    last = AttemptOnce(pdu_out, pdu, why);
    if (last == Attempt::kStopped) return stopped();
    if (last == Attempt::kReply) {
      switch (reply_check::Check(request, pdu.data(), pdu.size())) {
        case reply_check::Match::kAnswer:
          reply = pdu;
          result.outcome = Outcome::kAnswered;
          return result;
        // The caller gets what reply_check makes of the request here, not the PDU received. The
        // request is not sent again, as the unit did acknowledge something.
        case reply_check::Match::kEchoDiffers:
          reply = reply_check::DifferingEcho(request);
          result.outcome = Outcome::kEchoDiffers;
          result.why = "the acknowledgement from " + Describe() + " does not match " + what();
          return result;
        // An exception is the unit's own answer, so it is final and is not retried. The code is
        // the byte after the function code.
        case reply_check::Match::kException: {
          reply = pdu;
          result.outcome = Outcome::kException;
          result.exception = pdu[1];
          const std::string name = reply_check::ExceptionName(result.exception);
          result.why = "unit exception " + std::to_string(result.exception) +
                       (name.empty() ? "" : " (" + name + ")") + " to " + what() + " from " +
                       Describe();
          return result;
        }
        case reply_check::Match::kNoAnswer:
          why = "a reply that does not answer the request";
          last = Attempt::kDiscarded;
          // A frame of this exchange that is unusable puts the framing in
          // doubt (TCP: its length may be the wrong part) or the line's
          // timing (RTU).
          Recover(framing_->AfterUnusable());
          break;
      }
    }
    // A lost stream is closed here so that the next attempt, or the next request, opens it again.
    // Timeouts and discarded replies have already been through Recover.
    if (last == Attempt::kLost) Close();
  }
  reply.clear();
  // Only the last attempt's reason is told, with the number of attempts made; the outcome below
  // likewise follows the last attempt alone.
  result.why =
      why + " (" + what() + ", " + Describe() + ", " + Plural(result.attempts, "attempt") + ")";
  switch (last) {
    case Attempt::kDiscarded:
      result.outcome = Outcome::kDiscarded;
      result.why = "discarded " + result.why;
      break;
    case Attempt::kLost:
      result.outcome = Outcome::kLost;
      break;
    default:
      result.outcome = Outcome::kNoReply;
      // Set by the timeout that ended the last attempt: true where the framing takes the unit to
      // have sent nothing, false for a reply cut short on MBAP.
      result.silence = last_timeout_silence_;
      break;
  }
  return result;
}

ModbusLink::Attempt ModbusLink::AttemptOnce(const std::vector<std::uint8_t>& request,
                                            std::vector<std::uint8_t>& pdu, std::string& why) {
  if (framing_->DropsInputBeforeRequest()) {
    // Nothing is outstanding: whatever has arrived is stale.
    stream_->DiscardBuffered();
    input_.clear();
  }
  const std::vector<std::uint8_t> frame = framing_->Encode(unit_, request);
  // Send answers kReply when the whole frame has gone out; no reply has been read yet. Sending has
  // a deadline of its own, so a slow send does not shorten the time the unit has to reply.
  if (const Attempt sent = Send(frame, Clock::now() + std::chrono::milliseconds(timeout_ms_), why);
      sent != Attempt::kReply) {
    return sent;
  }
  // Fixed once for the whole reply: neither further chunks nor foreign frames extend it. With a
  // timeout of 1000 ms, a stale frame dropped after 900 ms leaves 100 ms for the right one.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    // The buffer is looked at before each read, because one read may bring several frames: after a
    // foreign frame is dropped, the reply may already lie behind it, and waiting for new bytes
    // would then miss it until the timeout.
    const Framing::Scan scan = framing_->Look(input_.data(), input_.size());
    switch (scan.kind) {
      case Framing::Scan::Kind::kForeign:  // late, stale or duplicated: dropped
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(scan.length));
        continue;
      case Framing::Scan::Kind::kUnusable:
        why = scan.why;
        Recover(framing_->AfterUnusable());
        return Attempt::kDiscarded;
      case Framing::Scan::Kind::kReply: {
        // The PDU is copied out before the erase, which invalidates the iterators and shifts the
        // remaining bytes. Those left over stay in the buffer for the silence check or a later
        // exchange.
        const auto begin = input_.begin() + static_cast<long>(scan.pdu_offset);
        pdu.assign(begin, begin + static_cast<long>(scan.pdu_length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(scan.length));
        const int silence_ms = framing_->SilenceAfterFrameMs();
        if (silence_ms == 0) return Attempt::kReply;
        // A frame ends with silence; more bytes at once mean that what was
        // read is not the unit's one answer (a stale or repeated frame, or a
        // longer one).
        int error = 0;
        const Waiter::Result more =
            input_.empty()
                ? waiter_.Wait(stream_->Descriptor(), POLLIN,
                               Clock::now() + std::chrono::milliseconds(silence_ms), error)
                : Waiter::Result::kReady;
        if (more == Waiter::Result::kStopped) return Attempt::kStopped;
        // A timeout is the good case here: the line stayed silent, so the reply stands. It also
        // stands when the wait itself fails.
        if (more != Waiter::Result::kReady) return Attempt::kReply;
        why = "more bytes followed the reply";
        Recover(framing_->AfterUnusable());
        return Attempt::kDiscarded;
      }
      case Framing::Scan::Kind::kNeedMore:
        break;
    }
    switch (Receive(deadline, why)) {
      case Received::kBytes:
        break;
      case Received::kTimeout: {
        // The verdict is taken before Recover, which may empty the buffer that tells whether part
        // of a frame had come.
        const Framing::TimeoutVerdict verdict =
            framing_->AfterTimeout(!input_.empty(), timeout_ms_, why);
        last_timeout_silence_ = verdict.silence;
        Recover(verdict.recovery);
        return Attempt::kTimeout;
      }
      case Received::kStopped:
        return Attempt::kStopped;
      case Received::kFailed:
        // The stream decides whether a failed read means that it is gone. If not, the bytes are
        // treated like an unusable reply and the framing's recovery applies.
        if (stream_->LostWithFailedRead()) return Attempt::kLost;
        Recover(framing_->AfterUnusable());
        return Attempt::kDiscarded;
    }
  }
}

ModbusLink::Attempt ModbusLink::Send(const std::vector<std::uint8_t>& frame,
                                     Clock::time_point deadline, std::string& why) {
  // A write may take only part of the frame: if 5 of 12 bytes go, the next write starts at offset
  // 5 with 7 left. The deadline counts only while the stream would block.
  for (std::size_t sent = 0; sent < frame.size();) {
    std::size_t count = 0;
    int error = 0;
    switch (stream_->Write(frame.data() + sent, frame.size() - sent, count, error)) {
      case ByteStream::Io::kDone:
        sent += count;
        continue;
      case ByteStream::Io::kWouldBlock:
        switch (waiter_.Wait(stream_->Descriptor(), POLLOUT, deadline, error)) {
          case Waiter::Result::kReady:
            continue;
          case Waiter::Result::kStopped:
            return Attempt::kStopped;
          case Waiter::Result::kTimeout:
            error = ETIMEDOUT;
            break;
          case Waiter::Result::kFailed:
            break;
        }
        break;
      case ByteStream::Io::kClosed:
        error = EPIPE;
        break;
      case ByteStream::Io::kFailed:
        break;
    }
    why = std::string("cannot send: ") + std::strerror(error);
    // Any failure to send counts as a lost stream, since part of the frame may already be out and
    // a new frame after it would be misread. Transact then closes the stream.
    return Attempt::kLost;
  }
  return Attempt::kReply;
}

// One wait and at most one read. The bytes are appended to the buffer, so a frame split over
// several reads grows there until the framing finds it whole.
ModbusLink::Received ModbusLink::Receive(Clock::time_point deadline, std::string& why) {
  int error = 0;
  switch (waiter_.Wait(stream_->Descriptor(), POLLIN, deadline, error)) {
    case Waiter::Result::kReady:
      break;
    case Waiter::Result::kTimeout:
      return Received::kTimeout;
    case Waiter::Result::kStopped:
      return Received::kStopped;
    case Waiter::Result::kFailed:
      why = stream_->ReadFailure(ByteStream::Io::kFailed, error);
      return Received::kFailed;
  }
  std::uint8_t chunk[kReadChunk];
  std::size_t count = 0;
  const ByteStream::Io io = stream_->Read(chunk, sizeof chunk, count, error);
  switch (io) {
    case ByteStream::Io::kDone:
      input_.insert(input_.end(), chunk, chunk + count);
      return Received::kBytes;
    // Ready but nothing to read: the caller looks at the unchanged buffer and waits again, still
    // under the same deadline.
    case ByteStream::Io::kWouldBlock:
      return Received::kBytes;
    case ByteStream::Io::kClosed:
    case ByteStream::Io::kFailed:
      why = stream_->ReadFailure(io, error);
      return Received::kFailed;
  }
  return Received::kFailed;
}

void ModbusLink::Recover(Framing::Recovery recovery) {
  switch (recovery) {
    case Framing::Recovery::kNone:
      break;
    case Framing::Recovery::kReopen:
      // Only closes; the Open before the next attempt makes the new connection. After the last
      // attempt the stream stays closed until the next request.
      Close();
      break;
    case Framing::Recovery::kDrainFrameSilence:
      DrainUntilSilent(framing_->SilenceAfterFrameMs());
      break;
    case Framing::Recovery::kDrainReplyTimeout:
      DrainUntilSilent(timeout_ms_);
      break;
  }
}

// Reads and drops input until one wait passes without any; each arrival starts the silence over.
// True means the silence was reached, false that the drain ended without it.
bool ModbusLink::DrainUntilSilent(int silence_ms) {
  input_.clear();
  // A line that never falls silent is given up after a while.
  const Clock::time_point give_up =
      Clock::now() + std::chrono::milliseconds(4 * std::max(timeout_ms_, silence_ms));
  std::uint8_t sink[256];
  // With a reply timeout of 1000 ms and a silence of 5 ms, draining is given up after about 4000
  // ms. The limit is looked at between waits, so the last wait may run past it.
  while (Clock::now() < give_up) {
    int error = 0;
    switch (waiter_.Wait(stream_->Descriptor(), POLLIN,
                         Clock::now() + std::chrono::milliseconds(silence_ms), error)) {
      case Waiter::Result::kTimeout:
        return true;
      // A stop is not passed on from here: Transact asks the waiter itself before another attempt.
      case Waiter::Result::kStopped:
      case Waiter::Result::kFailed:
        return false;
      case Waiter::Result::kReady:
        break;
    }
    std::size_t count = 0;
    const ByteStream::Io io = stream_->Read(sink, sizeof sink, count, error);
    if (io == ByteStream::Io::kClosed || io == ByteStream::Io::kFailed) return false;
  }
  return false;
}

}  // namespace vedahost
