// One Modbus connection: sends the requests that devices issue and returns
// only replies that answer them.
//
// A reply is matched to its request before anyone sees it: on TCP by
// transaction id (a new one for every frame sent), unit id, function code and
// the length the request implies; on RTU by unit id, function, length and
// CRC, and by the line falling silent after the frame. Anything else is
// discarded, never handed on.
//
// Framing: RTU frames, CRCs and the serial port are libmodbus's (raw
// requests). On TCP libmodbus opens the connection and this class frames the
// MBAP header itself, because libmodbus 3.1 neither checks the unit id of a
// TCP reply nor reads frames by their MBAP length, and it gives up at the
// first frame with a foreign transaction id instead of reading on to the
// reply that answers the request.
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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/modbus_pdu.h"

struct _modbus;

namespace reply_check {

enum class Match {
  kAnswer,       // the reply answers the request
  kEchoDiffers,  // a write acknowledgement of another address, value or count
  kException,    // an exception reply to the request's function
  kNoAnswer,     // anything else: another function, a length or byte count
                 // that does not fit the request, too short
};

// Checks reply `pdu` (function code first) against `request`. Pure.
Match Check(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length);

// The acknowledgement a device is handed for a write whose echo differs: the
// request's function and address with a value (single write) or count
// (multiple write) that differs from the request's, so that the device sets
// its write status to failed.
std::vector<std::uint8_t> DifferingEcho(const ModbusRequest& request);

// "illegal data address" and so on; empty for codes without a name.
std::string ExceptionName(int code);

}  // namespace reply_check

class ModbusLink {
 public:
  // What became of one request.
  enum class Outcome {
    kAnswered,     // `reply` holds the unit's answer
    kEchoDiffers,  // a write: `reply` holds the echo to hand the device
    kException,    // `exception` is the unit's exception code; for a write
                   // `reply` holds the exception reply to hand the device
    kNoReply,      // nothing answered in time, on any attempt
    kDiscarded,    // replies came but none answered the request
    kLost,         // the connection was lost or could not be opened
  };
  struct Result {
    Outcome outcome = Outcome::kNoReply;
    int exception = 0;
    int attempts = 0;  // frames sent
    std::string why;   // for every outcome but kAnswered
  };

  // A Modbus TCP connection to host:port, speaking to unit `unit`.
  static ModbusLink Tcp(const std::string& host, int port, int unit);
  // A Modbus RTU serial line. `parity` is 'N', 'E' or 'O'.
  static ModbusLink Rtu(const std::string& device, int baud, char parity, int data_bits,
                        int stop_bits, int unit);

  ModbusLink(ModbusLink&& other) noexcept;
  ModbusLink& operator=(ModbusLink&&) = delete;
  ~ModbusLink();

  // Opens the connection if it is not open. Returns an empty text on success,
  // otherwise why not ("cannot resolve host NAME: ...", "cannot connect to
  // ...").
  [[nodiscard]] std::string Open();
  void Close();
  bool IsOpen() const { return open_; }

  // Sends `request` and waits for the reply that answers it, sending the
  // request again after a timeout or a discarded reply up to the retry count
  // (the unit's writes carry absolute values, so a repeated write is
  // harmless; an acknowledgement counts only for the frame it answers).
  // Opens the connection first when it is closed.
  Result Transact(const ModbusRequest& request, std::vector<std::uint8_t>& reply);

  // Response timeout for each request.
  void SetTimeout(int milliseconds);
  // A request that is not answered is sent again up to `retries` times.
  void SetRetries(int retries) { retries_ = retries; }
  // The unit the next requests go to (units share a serial line).
  void SetUnit(int unit);
  // A pause before each request, for units that need quiet between frames.
  void SetGap(int milliseconds) { gap_ms_ = milliseconds; }

  const std::string& Describe() const { return description_; }

 private:
  enum class Attempt { kReply, kTimeout, kDiscarded, kLost };

  ModbusLink(_modbus* context, int unit, std::string description, bool tcp);

  // One frame sent and the reply read into `pdu`; `why` says what went wrong.
  Attempt AttemptTcp(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& pdu,
                     std::string& why);
  Attempt AttemptRtu(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& pdu,
                     std::string& why);
  // Reads and drops serial input until the line has been silent for
  // `silence_ms`. False when the line never fell silent.
  bool DrainUntilSilent(int silence_ms);
  // The silence that ends an RTU frame: 3.5 characters at the line's rate.
  int FrameSilenceMs() const;

  _modbus* context_;
  int unit_;
  bool tcp_;
  std::string host_;  // TCP: the name to resolve
  int port_ = 0;
  int baud_ = 9600;
  int bits_per_char_ = 10;
  int timeout_ms_ = 1000;
  int retries_ = 0;
  int gap_ms_ = 0;
  std::uint16_t transaction_ = 0;
  bool open_ = false;
  std::string description_;
};
