/*
 * Wraps a request PDU in a Modbus TCP header and judges from that header whether received bytes
 * hold the matching reply. Encode stores the transaction id and unit of the exchange and Look
 * compares with them, so Encode comes first; Look changes nothing and can be asked again as bytes
 * arrive.
 */
#include "runner/link/mbap_framing.h"

#include "runner/base/bytes.h"

namespace vedahost {

namespace {

constexpr std::size_t kHeader = 7;       // transaction, protocol, length, unit
constexpr int kLongestLength = 1 + 253;  // the unit id and the largest PDU
}  // namespace

std::vector<std::uint8_t> MbapFraming::Encode(int unit, const std::vector<std::uint8_t>& pdu) {
  transaction_ = static_cast<std::uint16_t>(transaction_ + 1);
  unit_ = unit;
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeader + pdu.size());
  PutU16(frame, transaction_);
  PutU16(frame, 0);  // protocol: Modbus
  PutU16(frame, static_cast<int>(pdu.size() + 1));
  frame.push_back(static_cast<std::uint8_t>(unit));
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

Framing::Scan MbapFraming::Look(const std::uint8_t* data, std::size_t size) const {
  Scan scan;
  if (size < kHeader) return scan;
  const int length = ReadU16(data + 4);
  // At least 2: the unit id and a function code. Checked before the body is complete, so a bad
  // length does not keep the caller reading on for it.
  if (ReadU16(data + 2) != 0 || length < 2 || length > kLongestLength) {
    scan.kind = Scan::Kind::kUnusable;
    scan.why = "a reply that is not a Modbus TCP frame";
    return scan;
  }
  // The length field counts from the unit id, the header's seventh byte, so six bytes precede it:
  // a length of 7 gives a frame of 13 bytes with a PDU of 6.
  const std::size_t whole = kHeader - 1 + static_cast<std::size_t>(length);
  if (size < whole) return scan;
  scan.length = whole;
  if (ReadU16(data) != transaction_) {
    scan.kind = Scan::Kind::kForeign;
    return scan;
  }
  if (data[6] != unit_) {
    scan.kind = Scan::Kind::kUnusable;
    scan.why = "a reply from unit " + std::to_string(data[6]);
    return scan;
  }
  scan.kind = Scan::Kind::kReply;
  scan.pdu_offset = kHeader;
  scan.pdu_length = whole - kHeader;
  return scan;
}

Framing::TimeoutVerdict MbapFraming::AfterTimeout(bool partial, int timeout_ms,
                                                  std::string& why) const {
  if (partial) {
    why = "a reply cut short at the timeout";
    return {Recovery::kReopen, false};
  }
  // A late reply carries this exchange's id, and is dropped as foreign once
  // the next exchange has begun.
  why = "no reply within " + std::to_string(timeout_ms) + " ms";
  return {Recovery::kNone, true};
}

}  // namespace vedahost
