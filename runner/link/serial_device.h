// A serial device (an RS-485 adapter, a pseudo-terminal) set up with termios
// for a Modbus RTU line, as a link's byte stream: raw, non-blocking, no flow
// control, the line's rate, character size, parity and stop bits. The
// device is locked (flock, exclusive) while open, so a second program on the
// line is refused; its settings are put back when it is closed.
#pragma once

#include <termios.h>

#include "runner/config/transport.h"
#include "runner/link/byte_stream.h"

namespace vedahost {

class SerialDevice : public ByteStream {
 public:
  // `line.baud` must be a rate above 0; a rate termios has no constant for
  // is run at 9600.
  explicit SerialDevice(SerialLine line);
  ~SerialDevice() override { Close(); }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // "cannot connect to rtu://DEVICE: No such file or directory", "... the
  // line is in use by another process", ...
  [[nodiscard]] std::string Open(const Waiter& waiter, int timeout_ms) override;
  void Close() override;
  int Descriptor() const override { return fd_; }
  Io Write(const std::uint8_t* data, std::size_t size, std::size_t& count, int& error) override;
  Io Read(std::uint8_t* into, std::size_t capacity, std::size_t& count, int& error) override;
  // Flushes the line's input and output queues.
  void DiscardBuffered() override;
  std::string ReadFailure(Io io, int error) const override;
  bool LostWithFailedRead() const override { return false; }

  const SerialLine& Line() const { return line_; }

 private:
  SerialLine line_;
  int fd_ = -1;
  bool restore_ = false;  // `saved_` holds the device's settings from before Open
  termios saved_{};
};

}  // namespace vedahost
