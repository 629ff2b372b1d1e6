// Big-endian 16-bit words, as Modbus puts every register and field on the
// wire: the high byte first.
#pragma once

#include <cstdint>
#include <vector>

namespace vedahost {

inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Appends the low 16 bits of `value`, high byte first.
inline void PutU16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace vedahost
