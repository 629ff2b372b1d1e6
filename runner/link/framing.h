// How Modbus frames are laid on a byte stream, apart from the stream: MBAP
// (Modbus TCP) or RTU (unit id, PDU, CRC-16). A framing is handed the bytes
// received so far and says whether they begin with a whole frame, need more,
// or are not a frame; it never reads or waits, so a blocking link and an
// event loop use it alike. It also says how a link recovers after a fault,
// since that follows from what ties a reply to its request.
//
// One framing per connection: Encode starts an exchange (a new transaction
// id on MBAP) and Scan looks for that exchange's reply. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vedahost {

class Framing {
 public:
  // What the bytes received so far begin with.
  struct Scan {
    enum class Kind {
      kNeedMore,  // not yet a whole frame: read on
      kReply,     // a whole frame from the unit of this exchange
      kForeign,   // a whole frame of another exchange (late, stale,
                  // duplicated): drop its `length` bytes and read on
      kUnusable,  // not a frame, or one that cannot be this exchange's: `why`
    };
    Kind kind = Kind::kNeedMore;
    std::size_t length = 0;      // kReply, kForeign: the frame's bytes
    std::size_t pdu_offset = 0;  // kReply: where its PDU (function code first) lies
    std::size_t pdu_length = 0;
    std::string why;
  };

  // What a link does after a fault before it sends the next request.
  enum class Recovery {
    kNone,
    kReopen,             // close the stream: the framing itself is in doubt
    kDrainFrameSilence,  // read and drop until the line has been silent for
                         // one frame gap (SilenceAfterFrameMs)
    kDrainReplyTimeout,  // ... for one reply timeout
  };

  virtual ~Framing() = default;

  // The frame that carries `pdu` (function code first) to unit `unit`; it
  // starts a new exchange.
  virtual std::vector<std::uint8_t> Encode(int unit, const std::vector<std::uint8_t>& pdu) = 0;
  // What `data` (the `size` bytes received and not yet taken) begins with.
  virtual Scan Look(const std::uint8_t* data, std::size_t size) const = 0;

  // Whether what has arrived before a request is stale and must be dropped
  // (nothing but timing ties an RTU reply to its request).
  virtual bool DropsInputBeforeRequest() const = 0;
  // The silence that must follow a reply for it to count, in milliseconds;
  // bytes within it mean the reply was not the unit's one answer. 0: none.
  virtual int SilenceAfterFrameMs() const = 0;
  // After a reply that is unusable (Look said so, or it does not answer the
  // request) or is followed by more bytes.
  virtual Recovery AfterUnusable() const = 0;
  // After no whole reply within `timeout_ms`, `partial` telling whether part
  // of a frame had come; sets `why` ("no reply within N ms", ...). `silence`
  // says whether the unit is taken to have sent nothing (a reply cut short is
  // a bad reply, not silence, where the framing can tell the two apart).
  struct TimeoutVerdict {
    Recovery recovery;
    bool silence;
  };
  virtual TimeoutVerdict AfterTimeout(bool partial, int timeout_ms, std::string& why) const = 0;
};

}  // namespace vedahost
