// Decides the answer to one Modbus request from the unit's map and carries out
// the writes it accepts. Framing and sending are the server's.
#pragma once

#include <modbus/modbus.h>

#include <cstddef>
#include <cstdint>

#include "sim/unit_model.h"

namespace vedasim {

struct Answer {
  enum class Kind {
    kReply,      // the normal reply: libmodbus builds it from the image
    kException,  // an exception reply with `exception`
  };
  Kind kind = Kind::kReply;
  std::uint8_t exception = 0;
};

// A libmodbus mapping that covers every address the unit serves; the handler
// copies the requested values into it right before each reply.
class ReplyImage {
 public:
  ReplyImage();
  ~ReplyImage();
  ReplyImage(const ReplyImage&) = delete;
  ReplyImage& operator=(const ReplyImage&) = delete;
  modbus_mapping_t* get() const { return mapping_; }

 private:
  modbus_mapping_t* mapping_;
};

// `pdu` starts at the function code; `length` excludes header and checksum.
Answer HandleRequest(UnitModel& model, const std::uint8_t* pdu, std::size_t length,
                     ReplyImage& image);

}  // namespace vedasim
