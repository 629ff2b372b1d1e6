// Modbus RTU framing: unit id, PDU, CRC-16 (low byte first). A reply's end is
// found from its function code and byte count, and it counts only when the
// line falls silent after it for 3.5 characters at the line's rate (bits per
// character counted: start, data, parity, stop; above 19200 baud a fixed
// 1.75 ms, at least 2 ms as waits count whole milliseconds).
//
// Nothing in a frame ties a reply to its request, so: whatever has arrived
// before a request is dropped; after an unusable reply the line is drained
// until it has been silent for 3.5 characters; after a timeout until it has
// been silent for one reply timeout, so that a late reply to the abandoned
// request is dropped rather than taken for the next one.
#pragma once

#include "runner/link/framing.h"

namespace vedahost {

// The CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF).
std::uint16_t ModbusCrc16(const std::uint8_t* data, std::size_t size);

class RtuFraming : public Framing {
 public:
  // The line's rate and character size, for the silence that ends a frame.
  RtuFraming(int baud, int bits_per_character);

  std::vector<std::uint8_t> Encode(int unit, const std::vector<std::uint8_t>& pdu) override;
  // Unusable: "a reply from another unit", "a reply that is not a Modbus RTU
  // frame (Invalid CRC)", "... (Invalid data)" (longer than an RTU frame).
  Scan Look(const std::uint8_t* data, std::size_t size) const override;

  bool DropsInputBeforeRequest() const override { return true; }
  int SilenceAfterFrameMs() const override { return silence_ms_; }
  Recovery AfterUnusable() const override { return Recovery::kDrainFrameSilence; }
  TimeoutVerdict AfterTimeout(bool partial, int timeout_ms, std::string& why) const override;

 private:
  int silence_ms_;
  int unit_ = 0;
};

}  // namespace vedahost
