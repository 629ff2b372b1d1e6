// One Modbus connection: sends the requests that devices issue and returns
// only replies that answer them.
//
// A link is a byte stream (byte_stream.h: a TCP socket, a serial device)
// with a framing on it (framing.h: MBAP, RTU); the link itself holds what is
// the same for every pairing: opening, sending, reading until the framing
// finds the reply, the reply check (reply_check.h), retries, and the
// recovery the framing asks for after a fault. Any pairing of a stream and a
// framing works; the factories below build the two of today.
//
// A reply is matched to its request before anyone sees it: on Modbus TCP by
// transaction id (a new one for every frame sent), unit id, function code and
// the length the request implies; on RTU by unit id, function, length and
// CRC, and by the line falling silent after the frame. Anything else is
// discarded, never handed on.
//
// After a fault:
// - TCP: a late, stale or duplicated frame carries an old transaction id;
//   frames are delimited by their MBAP length, so such a frame is read and
//   dropped whenever it arrives. When the framing itself is in doubt (a reply
//   with our transaction id that is not usable, a header that is not
//   Modbus, a frame cut short at the timeout) the connection is closed and
//   opened again before the next request.
// - RTU: nothing ties a reply to its request, so before every request the
//   input is flushed, after a discarded reply the line is drained until it
//   has been silent for 3.5 characters, and after a timeout until it has
//   been silent for one reply timeout, so that a late reply to the abandoned
//   request is dropped rather than taken for the next one.
//
// Every wait (connect, reply, drain, the gap before a request) also ends at
// the run's stop (StopOn), so a stop is never held up by a reply timeout.
//
// Not thread-safe: one port thread uses a link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/modbus_pdu.h"
#include "runner/config/transport.h"
#include "runner/link/byte_stream.h"
#include "runner/link/framing.h"
#include "runner/link/reply_check.h"
#include "runner/link/waiter.h"

namespace vedahost {

class ModbusLink {
 public:
  // The line rate RTU over TCP judges a frame's end by.
  static constexpr int kRtuOverTcpBaud = 9600;

  // What became of one request.
  enum class Outcome {
    kAnswered,     // `reply` holds the unit's answer
    kEchoDiffers,  // a write: `reply` holds the echo to hand the device
    kException,    // `exception` is the unit's exception code; for a write
                   // `reply` holds the exception reply to hand the device
    kNoReply,      // nothing answered in time, on any attempt
    kDiscarded,    // replies came but none answered the request
    kLost,         // the connection was lost or could not be opened
    kStopped,      // the run's stop ended the wait; nothing is known
  };
  struct Result {
    Outcome outcome = Outcome::kNoReply;
    int exception = 0;
    int attempts = 0;  // frames sent
    std::string why;   // for every outcome but kAnswered
    // kNoReply: the unit sent nothing at the last attempt, as the framing
    // judges it (a reply cut short is no silence).
    bool silence = false;
  };

  // `framing` on `stream`, speaking to unit `unit`.
  ModbusLink(std::unique_ptr<ByteStream> stream, std::unique_ptr<Framing> framing, int unit);
  // Modbus TCP to the endpoint, Modbus RTU on the serial line (its baud
  // rate above 0: a line whose rate is the device's own is given it first),
  // or RTU frames on a TCP connection (the reply checks, the silence after a
  // frame and the drains after a fault as on a serial line at
  // kRtuOverTcpBaud; a lost connection is opened again as on TCP).
  // Throws std::runtime_error for a line without a rate or a device.
  static ModbusLink Over(const Transport& transport, int unit);
  // A Modbus TCP connection to host:port, speaking to unit `unit`.
  static ModbusLink Tcp(const std::string& host, int port, int unit);
  // A Modbus RTU serial line. `parity` is 'N', 'E' or 'O'.
  static ModbusLink Rtu(const std::string& device, int baud, char parity, int data_bits,
                        int stop_bits, int unit);

  ModbusLink(ModbusLink&& other) noexcept = default;
  ModbusLink& operator=(ModbusLink&&) = delete;
  ~ModbusLink() = default;

  // Opens the connection if it is not open. Returns an empty text on success,
  // otherwise why not ("cannot resolve host NAME: ...", "cannot connect to
  // ...").
  [[nodiscard]] std::string Open();
  void Close();
  bool IsOpen() const { return stream_->IsOpen(); }

  // Sends `request` and waits for the reply that answers it, sending the
  // request again after a timeout or a discarded reply up to the retry count
  // (the unit's writes carry absolute values, so a repeated write is
  // harmless; an acknowledgement counts only for the frame it answers).
  // Opens the connection first when it is closed.
  Result Transact(const ModbusRequest& request, std::vector<std::uint8_t>& reply);

  // Response timeout for each request; also the longest wait for a TCP
  // connection to each address.
  void SetTimeout(int milliseconds) { timeout_ms_ = milliseconds; }
  // A request that is not answered is sent again up to `retries` times.
  void SetRetries(int retries) { retries_ = retries; }
  // The unit the next requests go to (units share a serial line).
  void SetUnit(int unit) { unit_ = unit; }
  // A pause before each request, for units that need quiet between frames.
  void SetGap(int milliseconds) { gap_ms_ = milliseconds; }
  // Every wait also ends when `stop` (which must outlive the link) is
  // requested: Open then fails and Transact ends with kStopped.
  void StopOn(const Stopper& stop) { waiter_.WatchStop(&stop); }
  bool Stopped() const { return waiter_.Stopped(); }
  // Every wait goes to `host` (an event loop's task; see Waiter::ParkOn).
  void ParkOn(Waiter::Host* host) { waiter_.ParkOn(host); }

  const std::string& Describe() const { return stream_->Describe(); }

 private:
  enum class Attempt { kReply, kTimeout, kDiscarded, kLost, kStopped };
  using Clock = Waiter::Clock;

  // One frame sent and the reply read into `pdu`; `why` says what went wrong.
  Attempt AttemptOnce(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& pdu,
                      std::string& why);
  // Sends `frame` whole before `deadline`.
  Attempt Send(const std::vector<std::uint8_t>& frame, Clock::time_point deadline,
               std::string& why);
  // Reads what has arrived onto `input_`, once the stream is ready or
  // `deadline` has passed.
  enum class Received { kBytes, kTimeout, kStopped, kFailed };
  Received Receive(Clock::time_point deadline, std::string& why);
  // What the framing asks for after a fault.
  void Recover(Framing::Recovery recovery);
  // Reads and drops input until the stream has been silent for
  // `silence_ms`. False when it never fell silent (or the run stopped).
  bool DrainUntilSilent(int silence_ms);

  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<Framing> framing_;
  Waiter waiter_;
  std::vector<std::uint8_t> input_;    // received, not yet taken by the framing
  bool last_timeout_silence_ = false;  // the framing's verdict on the last timeout
  std::vector<std::uint8_t> pdu_;      // the reply being taken, kept from one exchange to the next
  int unit_;
  int timeout_ms_ = 1000;
  int retries_ = 0;
  int gap_ms_ = 0;
};

}  // namespace vedahost
