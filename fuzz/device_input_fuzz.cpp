// Everything that reaches a device from outside, in random order: the unit's
// replies (whatever bytes a port delivers) and the host's commands with their
// buffers. Only the sanitizers judge: no crash, no read or write out of bounds.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "tests/fake_host.h"
#include "tests/test_device.h"

namespace {

// Takes the next `n` bytes of the input, fewer at its end.
std::vector<std::uint8_t> Take(const std::uint8_t*& data, std::size_t& size, std::size_t n) {
  n = std::min(n, size);
  std::vector<std::uint8_t> out(data, data + n);
  data += n;
  size -= n;
  return out;
}

const int kCodes[] = {206, 210, 310, 320, 801, 803, 0, 5000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::cout.setstate(std::ios::failbit);  // the device's log lines
  HostFixture fixture;
  TestVedadud device;
  Json::Value settings(Json::objectValue);
  if (size > 0) settings["appSetting"]["b_mode"] = data[0] % 6;
  device.Init(fixture.controller, 1, settings);
  device.RefreshStatus();

  while (size >= 2) {
    const std::uint8_t kind = Take(data, size, 1)[0];
    const std::size_t length = Take(data, size, 1)[0];
    std::vector<std::uint8_t> bytes = Take(data, size, length);
    if (kind % 4 != 0) {
      // A reply: to the outstanding request if there is one, or out of turn.
      device.process(bytes.empty() ? nullptr : bytes.data(), bytes.size());
      if (!fixture.host->pending) device.RefreshStatus();
    } else {
      const int code = kCodes[(kind / 4) % (sizeof kCodes / sizeof kCodes[0])];
      std::vector<std::uint8_t> out(kind % 64);
      int out_length = 0;
      const int capacity = static_cast<int>(out.size()) - (kind & 1);
      device.DeviceIoControl(code, bytes.empty() ? nullptr : bytes.data(),
                             static_cast<int>(bytes.size()), out.empty() ? nullptr : out.data(),
                             capacity, out_length);
    }
    fixture.host->local_time += boost::posix_time::seconds(1);
  }
  std::cout.clear();
  return 0;
}
