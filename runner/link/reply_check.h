// Whether a reply PDU answers the request it was read for. Pure functions,
// shared by every framing and byte stream a link uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/modbus_pdu.h"

namespace vedahost {

namespace reply_check {

enum class Match {
  kAnswer,       // the reply answers the request
  kEchoDiffers,  // a write acknowledgement of another address, value or count
  kException,    // an exception reply to the request's function
  kNoAnswer,     // anything else: another function, a length or byte count
                 // that does not fit the request, too short
};

// Checks reply `pdu` (function code first) against `request`. Pure.
Match Check(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length);

// The acknowledgement a device is handed for a write whose echo differs: the
// request's function and address with a value (single write) or count
// (multiple write) that differs from the request's, so that the device sets
// its write status to failed.
std::vector<std::uint8_t> DifferingEcho(const ModbusRequest& request);

// "illegal data address" and so on; empty for codes without a name.
std::string ExceptionName(int code);

}  // namespace reply_check

}  // namespace vedahost
