// Modbus TCP framing: a 7-byte MBAP header (transaction id, protocol 0, the
// length of what follows, unit id) before each PDU. Frames are delimited by
// their MBAP length, so a late, stale or duplicated frame (another
// transaction id) is dropped whenever it arrives and the reply that answers
// the request is read on to. A reply with this exchange's transaction id
// from another unit, a header that is not Modbus, or a frame cut short at
// the timeout put the framing in doubt: the connection is opened again.
#pragma once

#include "runner/link/framing.h"

namespace vedahost {

class MbapFraming : public Framing {
 public:
  // A new transaction id for every frame sent, starting at 1.
  std::vector<std::uint8_t> Encode(int unit, const std::vector<std::uint8_t>& pdu) override;
  Scan Look(const std::uint8_t* data, std::size_t size) const override;

  bool DropsInputBeforeRequest() const override { return false; }
  int SilenceAfterFrameMs() const override { return 0; }
  Recovery AfterUnusable() const override { return Recovery::kReopen; }
  TimeoutVerdict AfterTimeout(bool partial, int timeout_ms, std::string& why) const override;

 private:
  std::uint16_t transaction_ = 0;  // of the exchange under way
  int unit_ = 0;
};

}  // namespace vedahost
