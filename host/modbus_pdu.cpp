/*
 * Turns a Modbus request into its PDU bytes and checks a reply against the request it should
 * answer. A request goes through Validate first, because BuildRequest narrows its fields to 16 or
 * 8 bits without checking them. ParseReply then needs that same request again, since a reply to a
 * read carries no address and can only be matched by function code and size. Nothing is kept
 * between calls; results go into tables the caller owns.
 */
#include "host/modbus_pdu.h"

namespace {

std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void PutU16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Zero doubles as the mark of an unsupported function code, which Validate relies on to refuse it.
// A new function needs a case here before any request using it can pass.
int MaxCount(std::uint8_t function) {
  switch (function) {
    case modbus_pdu::kReadBits:
      return modbus_pdu::kMaxReadBits;
    case modbus_pdu::kReadRegisters:
      return modbus_pdu::kMaxReadRegisters;
    case modbus_pdu::kWriteRegister:
      return 1;
    case modbus_pdu::kWriteRegisters:
      return modbus_pdu::kMaxWriteRegisters;
    default:
      return 0;
  }
}

}  // namespace

bool ModbusRequest::IsWrite() const {
  return function == modbus_pdu::kWriteRegister || function == modbus_pdu::kWriteRegisters;
}

const char* ModbusRequest::Name() const {
  switch (function) {
    case modbus_pdu::kReadBits:
      return "modbus_read_bits";
    case modbus_pdu::kReadRegisters:
      return "modbus_read_registers";
    case modbus_pdu::kWriteRegister:
      return "modbus_write_register";
    case modbus_pdu::kWriteRegisters:
      return "modbus_write_registers";
    default:
      return "modbus_unknown";
  }
}

namespace modbus_pdu {

std::string Validate(const ModbusRequest& request) {
  const int max = MaxCount(request.function);
  if (max == 0) return "unsupported function code " + std::to_string(request.function);
  if (request.address < 0 || request.address > 0xFFFF) {
    return "address " + std::to_string(request.address) + " outside 0-65535";
  }
  if (request.count < 1 || request.count > max) {
    return "count " + std::to_string(request.count) + " outside 1-" + std::to_string(max);
  }
  // The last item counts, not the one after it: address 65535 with count 1 passes, with count 2 it
  // would reach 65536 and is refused.
  if (request.address + request.count - 1 > 0xFFFF) {
    return "range from " + std::to_string(request.address) + " passes address 65535";
  }
  if (request.IsWrite() && request.values.size() != static_cast<std::size_t>(request.count)) {
    return "value count does not match the register count";
  }
  return {};
}

std::vector<std::uint8_t> BuildRequest(const ModbusRequest& request) {
  std::vector<std::uint8_t> pdu;
  pdu.reserve(6 + 2 * request.values.size());  // function, address, count, byte count
  pdu.push_back(request.function);
  PutU16(pdu, request.address);
  switch (request.function) {
    case kWriteRegister:
      PutU16(pdu, request.values.at(0));
      break;
    case kWriteRegisters:
      PutU16(pdu, request.count);
      // The byte count has to fit one byte; the limit of 123 registers gives 246.
      pdu.push_back(static_cast<std::uint8_t>(2 * request.count));
      for (std::uint16_t v : request.values) PutU16(pdu, v);
      break;
    default:
      PutU16(pdu, request.count);
      break;
  }
  return pdu;
}

ReplyKind ParseReply(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length,
                     BitTable& bits, RegisterTable& registers) {
  if (pdu == nullptr || length < 2) return ReplyKind::kMismatch;
  const std::uint8_t function = pdu[0];

  // An exception reply repeats the function code with the top bit set, so a refused 0x06 comes
  // back as 0x86.
  if (function == (request.function | kExceptionFlag)) {
    if (length != 2 || !request.IsWrite()) return ReplyKind::kMismatch;
    // A single write of 0x1234 leaves 0xEDCB here; a multiple write leaves 0x90, where an
    // acknowledgement leaves 0x10.
    registers[0] = request.function == kWriteRegister
                       ? static_cast<std::uint16_t>(~request.values.at(0))
                       : static_cast<std::uint16_t>(function);
    registers[1] = pdu[1];
    return ReplyKind::kWriteException;
  }
  if (function != request.function) return ReplyKind::kMismatch;

  switch (function) {
    case kReadBits: {
      // Rounds up to whole bytes: 10 bits take 2. Both size checks come before the first store, so
      // a mismatch cannot leave a table half written.
      const std::size_t bytes = (static_cast<std::size_t>(request.count) + 7) / 8;
      if (pdu[1] != bytes || length != 2 + bytes) return ReplyKind::kMismatch;
      const std::size_t count = static_cast<std::size_t>(request.count);
      if (bits.size() < count) bits.resize(count);
      // Bits are packed lowest first: item 9 is bit 1 of pdu[3]. Entries past the count keep what
      // an earlier, longer read left.
      for (int i = 0; i < request.count; ++i) bits[i] = (pdu[2 + i / 8] >> (i % 8)) & 1;
      return ReplyKind::kAnswer;
    }
    case kReadRegisters: {
      const std::size_t bytes = 2 * static_cast<std::size_t>(request.count);
      if (pdu[1] != bytes || length != 2 + bytes) return ReplyKind::kMismatch;
      for (int i = 0; i < request.count; ++i) registers[i] = ReadU16(pdu + 2 + 2 * i);
      return ReplyKind::kAnswer;
    }
    case kWriteRegister:
    case kWriteRegisters: {
      if (length != 5 || ReadU16(pdu + 1) != request.address) return ReplyKind::kMismatch;
      // The echoed value or count is stored as received, not compared with the request, so kAnswer
      // alone does not show that they agree.
      if (function == kWriteRegister) {
        registers[0] = ReadU16(pdu + 3);
      } else {
        registers[0] = kWriteRegisters;
        registers[1] = ReadU16(pdu + 3);
      }
      return ReplyKind::kAnswer;
    }
    default:
      return ReplyKind::kMismatch;
  }
}

}  // namespace modbus_pdu
