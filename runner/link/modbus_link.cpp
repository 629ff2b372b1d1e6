#include "runner/link/modbus_link.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMbapHeader = 7;      // transaction, protocol, length, unit
constexpr int kMaxMbapLength = 1 + 253;     // the unit id and the largest PDU
constexpr int kShortestFrameSilenceMs = 2;  // poll() counts whole milliseconds

std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void PutU16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class ReadResult { kDone, kTimeout, kClosed, kError };

// Reads exactly `length` bytes before `deadline`; `got` tells how far it came.
ReadResult ReadBefore(int fd, std::uint8_t* data, std::size_t length, Clock::time_point deadline,
                      std::size_t& got, int& error) {
  got = 0;
  while (got < length) {
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return ReadResult::kTimeout;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, left);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      error = errno;
      return ReadResult::kError;
    }
    if (polled == 0) return ReadResult::kTimeout;
    const ssize_t n = recv(fd, data + got, length - got, 0);
    if (n == 0) return ReadResult::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      error = errno;
      return ReadResult::kError;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadResult::kDone;
}

std::string Plural(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

namespace reply_check {

Match Check(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length) {
  if (pdu == nullptr || length < 2) return Match::kNoAnswer;
  const std::uint8_t function = pdu[0];
  if (function == (request.function | modbus_pdu::kExceptionFlag)) {
    return length == 2 ? Match::kException : Match::kNoAnswer;
  }
  if (function != request.function) return Match::kNoAnswer;
  switch (function) {
    case modbus_pdu::kReadBits:
    case modbus_pdu::kReadRegisters: {
      const std::size_t bytes = function == modbus_pdu::kReadBits
                                    ? (static_cast<std::size_t>(request.count) + 7) / 8
                                    : 2 * static_cast<std::size_t>(request.count);
      return pdu[1] == bytes && length == 2 + bytes ? Match::kAnswer : Match::kNoAnswer;
    }
    case modbus_pdu::kWriteRegister:
    case modbus_pdu::kWriteRegisters: {
      if (length != 5) return Match::kNoAnswer;
      const int echoed =
          function == modbus_pdu::kWriteRegister ? request.values.at(0) : request.count;
      return ReadU16(pdu + 1) == request.address && ReadU16(pdu + 3) == echoed
                 ? Match::kAnswer
                 : Match::kEchoDiffers;
    }
    default:
      return Match::kNoAnswer;
  }
}

std::vector<std::uint8_t> DifferingEcho(const ModbusRequest& request) {
  const int echoed =
      request.function == modbus_pdu::kWriteRegister ? request.values.at(0) : request.count;
  std::vector<std::uint8_t> pdu{request.function};
  PutU16(pdu, request.address);
  PutU16(pdu, static_cast<std::uint16_t>(~echoed));
  return pdu;
}

std::string ExceptionName(int code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return {};
  }
}

}  // namespace reply_check

ModbusLink ModbusLink::Tcp(const std::string& host, int port, int unit) {
  const std::string service = std::to_string(port);
  modbus_t* context = modbus_new_tcp_pi(host.c_str(), service.c_str());
  if (context == nullptr) {
    throw std::runtime_error("cannot set up Modbus TCP to " + host + ":" + service + ": " +
                             modbus_strerror(errno));
  }
  ModbusLink link(context, unit, "tcp://" + host + ":" + service, true);
  link.host_ = host;
  link.port_ = port;
  link.SetTimeout(1000);
  return link;
}

ModbusLink ModbusLink::Rtu(const std::string& device, int baud, char parity, int data_bits,
                           int stop_bits, int unit) {
  modbus_t* context = modbus_new_rtu(device.c_str(), baud, parity, data_bits, stop_bits);
  if (context == nullptr) {
    throw std::runtime_error("cannot set up Modbus RTU on " + device + ": " +
                             modbus_strerror(errno));
  }
  ModbusLink link(context, unit, "rtu://" + device, false);
  link.baud_ = baud;
  link.bits_per_char_ = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  link.SetTimeout(1000);
  return link;
}

ModbusLink::ModbusLink(_modbus* context, int unit, std::string description, bool tcp)
    : context_(context), unit_(unit), tcp_(tcp), description_(std::move(description)) {
  modbus_set_slave(context_, unit_);
}

ModbusLink::ModbusLink(ModbusLink&& other) noexcept
    : context_(other.context_),
      unit_(other.unit_),
      tcp_(other.tcp_),
      host_(std::move(other.host_)),
      port_(other.port_),
      baud_(other.baud_),
      bits_per_char_(other.bits_per_char_),
      timeout_ms_(other.timeout_ms_),
      retries_(other.retries_),
      gap_ms_(other.gap_ms_),
      transaction_(other.transaction_),
      open_(other.open_),
      description_(std::move(other.description_)) {
  other.context_ = nullptr;
  other.open_ = false;
}

ModbusLink::~ModbusLink() {
  if (context_ == nullptr) return;
  Close();
  modbus_free(context_);
}

std::string ModbusLink::Open() {
  if (open_) return {};
  if (tcp_) {
    // libmodbus resolves the name too, but its connect reports a name that
    // does not resolve as a refused connection.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
    if (rc != 0) {
      return "cannot resolve host " + host_ + ": " +
             (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    }
    freeaddrinfo(found);
  }
  if (modbus_connect(context_) == -1) {
    return "cannot connect to " + description_ + ": " + modbus_strerror(errno);
  }
  open_ = true;
  return {};
}

void ModbusLink::Close() {
  if (!open_) return;
  modbus_close(context_);
  open_ = false;
}

void ModbusLink::SetUnit(int unit) {
  unit_ = unit;
  modbus_set_slave(context_, unit_);
}

void ModbusLink::SetTimeout(int milliseconds) {
  timeout_ms_ = milliseconds;
  modbus_set_response_timeout(context_, static_cast<uint32_t>(milliseconds / 1000),
                              static_cast<uint32_t>((milliseconds % 1000) * 1000));
  // No separate byte timeout: the whole reply must arrive within the
  // response timeout.
  modbus_set_byte_timeout(context_, 0, 0);
}

ModbusLink::Result ModbusLink::Transact(const ModbusRequest& request,
                                        std::vector<std::uint8_t>& reply) {
  const std::vector<std::uint8_t> pdu_out = modbus_pdu::BuildRequest(request);
  const std::string what = std::string(request.Name()) + " " + std::to_string(request.address) +
                           " (" + std::to_string(request.count) + ")";
  Result result;
  std::vector<std::uint8_t> pdu;
  Attempt last = Attempt::kTimeout;
  std::string why;
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    if (std::string failed = Open(); !failed.empty()) {
      result.outcome = Outcome::kLost;
      result.why = failed;
      return result;
    }
    if (gap_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
    ++result.attempts;
    last = tcp_ ? AttemptTcp(pdu_out, pdu, why) : AttemptRtu(pdu_out, pdu, why);
    if (last == Attempt::kReply) {
      switch (reply_check::Check(request, pdu.data(), pdu.size())) {
        case reply_check::Match::kAnswer:
          reply = pdu;
          result.outcome = Outcome::kAnswered;
          return result;
        case reply_check::Match::kEchoDiffers:
          reply = reply_check::DifferingEcho(request);
          result.outcome = Outcome::kEchoDiffers;
          result.why = "the acknowledgement from " + description_ + " does not match " + what;
          return result;
        case reply_check::Match::kException: {
          reply = pdu;
          result.outcome = Outcome::kException;
          result.exception = pdu[1];
          const std::string name = reply_check::ExceptionName(result.exception);
          result.why = "unit exception " + std::to_string(result.exception) +
                       (name.empty() ? "" : " (" + name + ")") + " to " + what + " from " +
                       description_;
          return result;
        }
        case reply_check::Match::kNoAnswer:
          why = "a reply that does not answer the request";
          last = Attempt::kDiscarded;
          // Where a frame with our own transaction id is unusable, its length
          // may be the wrong part: start again on a new connection.
          if (tcp_) Close();
          if (!tcp_) DrainUntilSilent(FrameSilenceMs());
          break;
      }
    }
    if (last == Attempt::kLost) Close();
  }
  reply.clear();
  result.why =
      why + " (" + what + ", " + description_ + ", " + Plural(result.attempts, "attempt") + ")";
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
      break;
  }
  return result;
}

ModbusLink::Attempt ModbusLink::AttemptTcp(const std::vector<std::uint8_t>& request,
                                           std::vector<std::uint8_t>& pdu, std::string& why) {
  const int fd = modbus_get_socket(context_);
  const std::uint16_t transaction = ++transaction_;
  std::vector<std::uint8_t> frame;
  frame.reserve(kMbapHeader + request.size());
  PutU16(frame, transaction);
  PutU16(frame, 0);  // protocol: Modbus
  PutU16(frame, static_cast<int>(request.size() + 1));
  frame.push_back(static_cast<std::uint8_t>(unit_));
  frame.insert(frame.end(), request.begin(), request.end());
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      why = std::string("cannot send: ") + std::strerror(errno);
      return Attempt::kLost;
    }
    sent += static_cast<std::size_t>(n);
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    std::uint8_t header[kMbapHeader];
    std::size_t got = 0;
    int error = 0;
    ReadResult read = ReadBefore(fd, header, sizeof header, deadline, got, error);
    if (read == ReadResult::kDone) {
      const int length = ReadU16(header + 4);
      if (ReadU16(header + 2) != 0 || length < 2 || length > kMaxMbapLength) {
        why = "a reply that is not a Modbus TCP frame";
        Close();
        return Attempt::kDiscarded;
      }
      pdu.resize(static_cast<std::size_t>(length - 1));
      read = ReadBefore(fd, pdu.data(), pdu.size(), deadline, got, error);
      got = 1;  // a header was read: a timeout now cuts a frame short
    }
    switch (read) {
      case ReadResult::kDone:
        break;
      case ReadResult::kTimeout:
        why = "no reply within " + std::to_string(timeout_ms_) + " ms";
        if (got > 0) {
          why = "a reply cut short at the timeout";
          Close();
        }
        return Attempt::kTimeout;
      case ReadResult::kClosed:
        why = "the connection was closed by the unit";
        return Attempt::kLost;
      case ReadResult::kError:
        why = std::string("the connection failed: ") + std::strerror(error);
        return Attempt::kLost;
    }
    if (ReadU16(header) != transaction) continue;  // late, stale or duplicated: dropped
    if (header[6] != unit_) {
      why = "a reply from unit " + std::to_string(header[6]);
      Close();
      return Attempt::kDiscarded;
    }
    return Attempt::kReply;
  }
}

ModbusLink::Attempt ModbusLink::AttemptRtu(const std::vector<std::uint8_t>& request,
                                           std::vector<std::uint8_t>& pdu, std::string& why) {
  // Nothing is outstanding: whatever has arrived is stale.
  modbus_flush(context_);
  std::vector<std::uint8_t> raw;
  raw.reserve(request.size() + 1);
  raw.push_back(static_cast<std::uint8_t>(unit_));
  raw.insert(raw.end(), request.begin(), request.end());
  if (modbus_send_raw_request(context_, raw.data(), static_cast<int>(raw.size())) == -1) {
    why = std::string("cannot send: ") + modbus_strerror(errno);
    return Attempt::kLost;
  }
  std::uint8_t adu[MODBUS_RTU_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(context_, adu);
  if (length == -1 && errno == ETIMEDOUT) {
    why = "no reply within " + std::to_string(timeout_ms_) + " ms";
    // A late reply to this request must not be taken for the next one.
    DrainUntilSilent(timeout_ms_);
    return Attempt::kTimeout;
  }
  if (length == -1) {
    why = std::string("a reply that is not a Modbus RTU frame (") + modbus_strerror(errno) + ")";
    DrainUntilSilent(FrameSilenceMs());
    return Attempt::kDiscarded;
  }
  // libmodbus gives 0 for a frame of another unit.
  if (length < 4 || adu[0] != unit_) {
    why = "a reply from another unit";
    DrainUntilSilent(FrameSilenceMs());
    return Attempt::kDiscarded;
  }
  // A frame ends with silence; more bytes at once mean that what was read
  // is not the unit's one answer (a stale or repeated frame, or a longer one).
  pollfd ready{modbus_get_socket(context_), POLLIN, 0};
  if (poll(&ready, 1, FrameSilenceMs()) > 0) {
    why = "more bytes followed the reply";
    DrainUntilSilent(FrameSilenceMs());
    return Attempt::kDiscarded;
  }
  pdu.assign(adu + 1, adu + length - 2);
  return Attempt::kReply;
}

bool ModbusLink::DrainUntilSilent(int silence_ms) {
  const int fd = modbus_get_socket(context_);
  // A line that never falls silent is given up after a while.
  const Clock::time_point give_up =
      Clock::now() + std::chrono::milliseconds(4 * std::max(timeout_ms_, silence_ms));
  std::uint8_t sink[256];
  while (Clock::now() < give_up) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, silence_ms);
    if (polled == 0) return true;
    if (polled < 0 && errno != EINTR) return false;
    if (polled > 0 && read(fd, sink, sizeof sink) <= 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return false;
}

int ModbusLink::FrameSilenceMs() const {
  // Above 19200 baud the silence is fixed at 1.75 ms.
  const double ms = baud_ > 19200 ? 1.75 : 3.5 * bits_per_char_ * 1000.0 / baud_;
  return std::max(kShortestFrameSilenceMs, static_cast<int>(std::ceil(ms)));
}
