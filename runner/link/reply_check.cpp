/*
 * Decides whether a reply answers its request by comparing function code, length and echoed
 * fields, keeping no state between calls. Check sorts the reply into a Match; for a write whose
 * echo differs, DifferingEcho builds an acknowledgement from the request alone that cannot match
 * it, and ExceptionName puts exception codes into words.
 */
#include "runner/link/reply_check.h"

#include "runner/base/bytes.h"

namespace vedahost {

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
      // Bits are packed eight to a byte, rounded up: 10 bits need (10 + 7) / 8 = 2 data bytes, so
      // a PDU of 4, while 3 registers need 6, so a PDU of 8.
      const std::size_t bytes = function == modbus_pdu::kReadBits
                                    ? (static_cast<std::size_t>(request.count) + 7) / 8
                                    : 2 * static_cast<std::size_t>(request.count);
      return pdu[1] == bytes && length == 2 + bytes ? Match::kAnswer : Match::kNoAnswer;
    }
    case modbus_pdu::kWriteRegister:
    case modbus_pdu::kWriteRegisters: {
      // The function code and two 16-bit fields make 5 bytes; testing this first keeps both reads
      // below inside the PDU.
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
  // Inverting all the bits makes the field differ whatever was sent: 10 (0x000A) becomes 0xFFF5.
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

}  // namespace vedahost
