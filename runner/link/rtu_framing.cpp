#include "runner/link/rtu_framing.h"

#include <algorithm>
#include <cmath>

namespace vedahost {

namespace {

constexpr std::size_t kLongestFrame = 256;  // unit id, 253 bytes of PDU, CRC
constexpr int kShortestSilenceMs = 2;       // waits count whole milliseconds
constexpr int kBroadcast = 0;

// The bytes a reply carries after its unit id and function code before any
// data: a write's echo of address and value or count (mask write: also the
// masks); otherwise one, the byte count of a read or an exception's code.
std::size_t MetaLength(std::uint8_t function) {
  switch (function) {
    case 5:   // write single coil
    case 6:   // write single register
    case 15:  // write multiple coils
    case 16:  // write multiple registers
      return 4;
    case 22:  // mask write register
      return 6;
    default:
      return 1;
  }
}

// The data bytes after the meta bytes: the byte count of a reply that reads.
std::size_t DataLength(const std::uint8_t* frame) {
  const std::uint8_t function = frame[1];
  const bool reads = function <= 4 || function == 17 || function == 23;
  return reads ? frame[2] : 0;
}

}  // namespace

std::uint16_t ModbusCrc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

RtuFraming::RtuFraming(int baud, int bits_per_character) {
  const double ms = baud > 19200 ? 1.75 : 3.5 * bits_per_character * 1000.0 / baud;
  silence_ms_ = std::max(kShortestSilenceMs, static_cast<int>(std::ceil(ms)));
}

std::vector<std::uint8_t> RtuFraming::Encode(int unit, const std::vector<std::uint8_t>& pdu) {
  unit_ = unit;
  std::vector<std::uint8_t> frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(static_cast<std::uint8_t>(unit));
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = ModbusCrc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Framing::Scan RtuFraming::Look(const std::uint8_t* data, std::size_t size) const {
  Scan scan;
  if (size < 2) return scan;
  const std::size_t meta_end = 2 + MetaLength(data[1]);
  if (size < meta_end) return scan;
  const std::size_t whole = meta_end + DataLength(data) + 2;
  if (whole > kLongestFrame) {
    scan.kind = Scan::Kind::kUnusable;
    scan.why = "a reply that is not a Modbus RTU frame (Invalid data)";
    return scan;
  }
  if (size < whole) return scan;
  scan.length = whole;
  scan.kind = Scan::Kind::kUnusable;
  // Another unit's frame is not worth its CRC; a broadcast id is checked.
  if (data[0] != unit_ && data[0] != kBroadcast) {
    scan.why = "a reply from another unit";
    return scan;
  }
  const std::uint16_t crc = ModbusCrc16(data, whole - 2);
  if (data[whole - 2] != (crc & 0xFF) || data[whole - 1] != (crc >> 8)) {
    scan.why = "a reply that is not a Modbus RTU frame (Invalid CRC)";
    return scan;
  }
  if (data[0] != unit_) {
    scan.why = "a reply from another unit";
    return scan;
  }
  scan.kind = Scan::Kind::kReply;
  scan.pdu_offset = 1;
  scan.pdu_length = whole - 3;
  return scan;
}

Framing::TimeoutVerdict RtuFraming::AfterTimeout(bool, int timeout_ms, std::string& why) const {
  // On a line, what came by the timeout is drained with any late reply and
  // counts as none.
  why = "no reply within " + std::to_string(timeout_ms) + " ms";
  // A late reply to this request must not be taken for the next one.
  return {Recovery::kDrainReplyTimeout, true};
}

}  // namespace vedahost
