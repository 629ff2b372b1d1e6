/*
 * Turns one request PDU into an Answer, reading from or writing to the UnitModel. HandleRequest()
 * picks the function, which checks length and count before the model judges the address, so a
 * malformed request gets exception 3 and a well-formed one for an address not served gets
 * exception 2. Reads copy their values into the ReplyImage, from which libmodbus builds the reply,
 * so that reply must be built before another read overwrites them.
 */
#include "sim/request_handler.h"

#include <algorithm>
#include <array>
#include <new>

namespace vedasim {
namespace {

// Counts from the first block's start to the last block's end, gaps included, so the blocks must
// be in ascending order. Coils give 8633 + 32 - 8001 = 664, registers 8633 + 26 - 3501 = 5158.
template <std::size_t N>
constexpr int SpanOf(const std::array<Block, N>& blocks) {
  return blocks.back().first + blocks.back().count - blocks.front().first;
}

constexpr int kImageBitsStart = kBitBlocks.front().first;
constexpr int kImageRegistersStart = kRegisterBlocks.front().first;

Answer Exception(int code) { return {Answer::Kind::kException, static_cast<std::uint8_t>(code)}; }

// An accepted write returns the default Answer, which is a normal reply. A value out of range
// leaves the switch and shares the final return.
Answer FromWrite(WriteResult result) {
  switch (result) {
    case WriteResult::kOk:
      return {};
    case WriteResult::kNotWritable:
      return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    case WriteResult::kOutOfRange:
      break;
  }
  return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
}

// A view of the request that copies nothing, so the bytes must outlive it. Word() and Byte() do
// not check the length: call Has(at + 2) or Has(at + 1) first.
class Pdu {
 public:
  Pdu(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  bool Has(std::size_t bytes) const { return length_ >= bytes; }
  std::uint16_t Word(std::size_t at) const {
    return static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
  }
  std::uint8_t Byte(std::size_t at) const { return data_[at]; }

 private:
  const std::uint8_t* data_;
  std::size_t length_;
};

Answer ReadBits(const UnitModel& model, const Pdu& pdu, ReplyImage& image) {
  if (!pdu.Has(5)) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  const std::uint16_t address = pdu.Word(1);
  const std::uint16_t count = pdu.Word(3);
  // This limit also keeps the read within `values`, which is sized to the same maximum.
  if (count < 1 || count > MODBUS_MAX_READ_BITS) {
    return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  }
  std::array<std::uint8_t, MODBUS_MAX_READ_BITS> values{};
  if (!model.ReadBits(address, count, values.data())) {
    return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  }
  // The image starts at the first served coil, so coil 8101 lands at index 100. The offset relies
  // on the model having refused addresses outside the map, and a refused read leaves the image
  // unchanged.
  std::copy_n(values.begin(), count, image.get()->tab_bits + (address - kImageBitsStart));
  return {};
}

Answer ReadRegisters(const UnitModel& model, const Pdu& pdu, ReplyImage& image) {
  if (!pdu.Has(5)) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  const std::uint16_t address = pdu.Word(1);
  const std::uint16_t count = pdu.Word(3);
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
    return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  }
  std::array<std::uint16_t, MODBUS_MAX_READ_REGISTERS> values{};
  if (!model.ReadRegisters(address, count, values.data())) {
    return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  }
  // Same scheme as for coils, but counted from 3501: register 8001 lands at index 4500.
  std::copy_n(values.begin(), count, image.get()->tab_registers + (address - kImageRegistersStart));
  return {};
}

Answer WriteRegister(UnitModel& model, const Pdu& pdu) {
  if (!pdu.Has(5)) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  const std::uint16_t value = pdu.Word(3);
  // Handled as a multiple write of one register, so both functions follow the same rules for
  // address and value.
  return FromWrite(model.WriteRegisters(pdu.Word(1), &value, 1));
}

Answer WriteRegisters(UnitModel& model, const Pdu& pdu) {
  if (!pdu.Has(6)) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  const std::uint16_t count = pdu.Word(3);
  const std::size_t bytes = pdu.Byte(5);
  // The byte count must agree with the register count and the data must really be there: two
  // registers need a byte count of 4 and a PDU of 10 bytes. The loop below relies on this to stay
  // inside the request.
  if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != 2u * count ||
      !pdu.Has(6 + bytes)) {
    return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  }
  std::array<std::uint16_t, MODBUS_MAX_WRITE_REGISTERS> values{};
  for (std::size_t i = 0; i < count; ++i) values[i] = pdu.Word(6 + 2 * i);
  return FromWrite(model.WriteRegisters(pdu.Word(1), values.data(), count));
}

// The unit's coils are states and alarms it sets itself: none takes a write.
Answer WriteCoils(const Pdu& pdu, bool single) {
  if (!pdu.Has(single ? 5 : 6)) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  if (single) {
    const std::uint16_t value = pdu.Word(3);
    if (value != 0 && value != 0xFF00) return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  } else {
    const std::uint16_t count = pdu.Word(3);
    // Coils are packed eight to a byte, rounded up, so 10 coils need 2 bytes. The check just
    // decides which exception is sent, as a well-formed request is refused below as well.
    if (count < 1 || count > MODBUS_MAX_WRITE_BITS || pdu.Byte(5) != (count + 7) / 8) {
      return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
  }
  return Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
}

}  // namespace

// The zero sizes leave out discrete inputs and input registers. A failed allocation throws, so
// get() does not return null on a constructed image.
ReplyImage::ReplyImage()
    : mapping_(modbus_mapping_new_start_address(kImageBitsStart, SpanOf(kBitBlocks), 0, 0,
                                                kImageRegistersStart, SpanOf(kRegisterBlocks), 0,
                                                0)) {
  if (mapping_ == nullptr) throw std::bad_alloc();
}

ReplyImage::~ReplyImage() { modbus_mapping_free(mapping_); }

Answer HandleRequest(UnitModel& model, const std::uint8_t* pdu, std::size_t length,
                     ReplyImage& image) {
  const Pdu request(pdu, length);
  if (!request.Has(1)) return Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  switch (request.Byte(0)) {
    case MODBUS_FC_READ_COILS:
      return ReadBits(model, request, image);
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      return ReadRegisters(model, request, image);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      return WriteRegister(model, request);
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return WriteRegisters(model, request);
    case MODBUS_FC_WRITE_SINGLE_COIL:
      return WriteCoils(request, true);
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      return WriteCoils(request, false);
    default:
      // No discrete inputs, no input registers, no diagnostics.
      return Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  }
}

}  // namespace vedasim
