// The unit's data record: one round of Modbus data, the data id and the time
// the round completed. 700 bytes, packed, in poll order.
//
// Registers are u16 in host byte order as the register table held them; bits
// are one byte each, 0 or 1 as the bit table held them. Within a block that
// starts with item F at record offset B, register N lies at B + 2(N - F) and
// bit N at B + (N - F).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct vedadud_Data_t {
  std::uint32_t data_id;
  std::uint16_t hr3501[17];  // indoor unit set-points, holding registers 3501-3517
  std::uint8_t bit8001[81];  // indoor unit states and alarms, bits 8001-8081
  std::uint16_t hr8001[87];  // indoor unit measurements, holding registers 8001-8087
  std::uint8_t bit8101[36];  // compressor system 1, bits 8101-8136
  std::uint8_t bit8141[36];  // compressor system 2, bits 8141-8176
  std::uint16_t hr8101[40];  // compressor system 1, holding registers 8101-8140
  std::uint16_t hr8141[40];  // compressor system 2, holding registers 8141-8180
  std::uint8_t bit8601[32];  // pump cabinet 1, bits 8601-8632
  std::uint8_t bit8633[32];  // pump cabinet 2, bits 8633-8664
  std::uint16_t hr8601[26];  // pump cabinet 1, holding registers 8601-8626
  std::uint16_t hr8633[26];  // pump cabinet 2, holding registers 8633-8658
  // Year (u16), month, day, hour, minute, second of the round's completion.
  std::uint8_t update_time[7];
};
#pragma pack(pop)

static_assert(sizeof(vedadud_Data_t) == 700, "the record is 700 bytes");
static_assert(alignof(vedadud_Data_t) == 1, "the record is packed");
static_assert(offsetof(vedadud_Data_t, data_id) == 0, "data_id offset");
static_assert(offsetof(vedadud_Data_t, hr3501) == 4, "holding registers 3501 offset");
static_assert(offsetof(vedadud_Data_t, bit8001) == 38, "bits 8001 offset");
static_assert(offsetof(vedadud_Data_t, hr8001) == 119, "holding registers 8001 offset");
static_assert(offsetof(vedadud_Data_t, bit8101) == 293, "bits 8101 offset");
static_assert(offsetof(vedadud_Data_t, bit8141) == 329, "bits 8141 offset");
static_assert(offsetof(vedadud_Data_t, hr8101) == 365, "holding registers 8101 offset");
static_assert(offsetof(vedadud_Data_t, hr8141) == 445, "holding registers 8141 offset");
static_assert(offsetof(vedadud_Data_t, bit8601) == 525, "bits 8601 offset");
static_assert(offsetof(vedadud_Data_t, bit8633) == 557, "bits 8633 offset");
static_assert(offsetof(vedadud_Data_t, hr8601) == 589, "holding registers 8601 offset");
static_assert(offsetof(vedadud_Data_t, hr8633) == 641, "holding registers 8633 offset");
static_assert(offsetof(vedadud_Data_t, update_time) == 693, "update_time offset");
