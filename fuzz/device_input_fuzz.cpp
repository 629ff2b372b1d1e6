// Everything that reaches a device from outside, in random order: the unit's
// replies (whatever bytes a port delivers) and the host's commands with their
// buffers. Only the sanitizers judge: no crash, no read or write out of bounds.
//
// Input: one byte whose value modulo 6 is the operating mode, then records of
// a kind byte, a length byte and that many payload bytes (fewer at the end):
// - odd kind: a reply PDU (function code first), handed to the device whether
//   or not a request is outstanding; a new round starts when none is;
// - even kind: a command. (kind / 2) modulo the size of kCodes picks its code;
//   the first payload byte picks the output capacity (below 16: that value
//   minus 1, so -1 to 14; otherwise 64 bytes per step above 15), and the rest
//   is the input. The code kRawCode takes the code from the first four input
//   bytes instead, so that any int reaches the device.
// fuzz/make_device_input_seeds.py writes the seeds in this form.
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

// Takes the next `n` bytes of the input, fewer at its end.
std::vector<std::uint8_t> Take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  n = std::min(n, size);
  std::vector<std::uint8_t> out(data, data + n);
  data += n;
  size -= n;
  return out;
}

constexpr int kRawCode = INT_MIN + 1;  // not a code: take it from the input

// The device's commands, then codes it does not know (the status query), some
// of them equal to its poll states, then any code.
const int kCodes[] = {206, 210, 310, 320, 801, 803, 0,       -1,      1,       500,
                      506, 600, 602, 11,  21,  999, INT_MAX, INT_MIN, kRawCode};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

int Capacity(std::uint8_t selector) { return selector < 16 ? selector - 1 : (selector - 15) * 64; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::cout.setstate(std::ios::failbit);  // the device's log lines
  HostFixture fixture;
  TestVedadud device;
  Json::Value settings(Json::objectValue);
  if (size > 0) settings["appSetting"]["b_mode"] = Take(data, size, 1)[0] % 6;
  device.Init(fixture.controller, 1, settings);
  device.RefreshStatus();

  while (size >= 2) {
    const std::uint8_t kind = Take(data, size, 1)[0];
    const std::size_t length = Take(data, size, 1)[0];
    std::vector<std::uint8_t> bytes = Take(data, size, length);
    if (kind % 2 == 1) {
      device.process(bytes.empty() ? nullptr : bytes.data(), bytes.size());
      if (!fixture.host->pending) device.RefreshStatus();
    } else {
      int code = kCodes[(kind / 2) % kCodeCount];
      const int capacity = bytes.empty() ? 0 : Capacity(bytes.front());
      if (!bytes.empty()) bytes.erase(bytes.begin());
      if (code == kRawCode) {
        code = 0;
        if (!bytes.empty()) std::memcpy(&code, bytes.data(), std::min(bytes.size(), sizeof code));
      }
      // Exactly as large as it claims, so that the sanitizers see any overrun.
      std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(capacity, 0)));
      int out_length = 0;
      device.DeviceIoControl(code, bytes.empty() ? nullptr : bytes.data(),
                             static_cast<int>(bytes.size()), out.empty() ? nullptr : out.data(),
                             capacity, out_length);
    }
    fixture.host->local_time += boost::posix_time::seconds(1);
  }
  std::cout.clear();
  return 0;
}
