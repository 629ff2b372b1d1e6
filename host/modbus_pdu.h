// Modbus protocol data units: building requests and checking replies.
//
// Pure protocol code: it never touches a port or a socket. A transport adds
// the framing (unit id, transaction id, CRC) around the PDUs built here and
// strips it from the replies it hands back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_api.h"

namespace modbus_pdu {

constexpr std::uint8_t kReadBits = 0x01;        // read coils
constexpr std::uint8_t kReadRegisters = 0x03;   // read holding registers
constexpr std::uint8_t kWriteRegister = 0x06;   // write single register
constexpr std::uint8_t kWriteRegisters = 0x10;  // write multiple registers
constexpr std::uint8_t kExceptionFlag = 0x80;

constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;

// One byte, 0 or 1, per bit. It grows to the largest read so far, never
// shrinks, and is not made 2000 long up front: a device reads a few
// hundred bits at most, and a site keeps thousands of devices.
using BitTable = std::vector<std::uint8_t>;
using RegisterTable = std::array<std::uint16_t, kMaxReadRegisters>;

}  // namespace modbus_pdu

// One request a device has issued: what was asked, so that the reply can be
// checked against it.
struct HOST_API ModbusRequest {
  std::uint8_t function = 0;
  int address = 0;
  int count = 0;                      // items read or registers written
  std::vector<std::uint16_t> values;  // written values (writes only)

  bool IsWrite() const;
  // The operation's name as the host traces it ("modbus_read_registers", ...).
  const char* Name() const;
};

namespace modbus_pdu {

// Returns an empty text when the request is within Modbus limits (address
// 0-65535, counts within the per-function maximum, the range not wrapping
// past 65535, values matching the count), otherwise why it is not.
HOST_API std::string Validate(const ModbusRequest& request);

// The request PDU: function code first, big-endian fields. The request must
// have passed Validate.
HOST_API std::vector<std::uint8_t> BuildRequest(const ModbusRequest& request);

enum class ReplyKind {
  kAnswer,          // the reply answers the request; the tables hold it
  kWriteException,  // exception reply to a write; the tables say "rejected"
  kMismatch,        // not an answer to the request; the tables are unchanged
};

// Checks `pdu` (function code first, framing removed) against `request` and,
// unless it is a mismatch, stores it in the tables:
// - read bits: bit entry i = item address+i, 0 or 1 (the table grows to
//   the count when it is shorter);
// - read registers: register entry i = item address+i, host byte order;
// - write register: register entry 0 = the value echoed;
// - write registers: register entry 0 = 16, entry 1 = the count written;
// - exception to a write: register entry 0 can never equal what a good
//   acknowledgement carries (the complement of the written value for a
//   single write, the exception function code for a multiple write), and
//   entry 1 is the exception code.
// A mismatch is: another function code, a byte count or length that does not
// fit the request, an echo of another address, a reply that is too short, or
// an exception reply to a read.
HOST_API ReplyKind ParseReply(const ModbusRequest& request, const std::uint8_t* pdu,
                              std::size_t length, BitTable& bits, RegisterTable& registers);

}  // namespace modbus_pdu
