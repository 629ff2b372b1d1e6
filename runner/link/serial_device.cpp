/*
 * Runs a serial line through a non-blocking descriptor. Open takes the lock, saves the old
 * settings and applies the new ones, and stores the descriptor in fd_ only once that has
 * succeeded; Close puts the settings back and lets the line go. Write and Read turn system call
 * results into Io values and leave waiting and retrying to the caller.
 */
#include "runner/link/serial_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vedahost {

namespace {

// The rates termios names. Any other is run at 9600, as Modbus lines
// commonly default to.
speed_t SpeedOf(int baud) {
  static const struct {
    int baud;
    speed_t speed;
  } kSpeeds[] = {
      {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
      {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
      {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) return s.speed;
  }
  return B9600;
}

tcflag_t CharacterSize(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Raw 8-bit-clean input and output, no echo, no signals, no flow control;
// reads return what has arrived (VMIN = VTIME = 0).
termios LineSettings(const SerialLine& line) {
  // Starting from zeroed flags is what makes the line raw: echo, signals, translation and flow
  // control stay off because nothing below sets them.
  termios t{};
  cfsetispeed(&t, SpeedOf(line.baud));
  cfsetospeed(&t, SpeedOf(line.baud));
  t.c_cflag |= CREAD | CLOCAL | CharacterSize(line.data_bits);
  if (line.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (line.parity != 'N') {
    t.c_cflag |= PARENB;
    if (line.parity == 'O') t.c_cflag |= PARODD;
    // With INPCK but neither IGNPAR nor PARMRK, a byte with bad parity is read as 0 rather than
    // dropped, so the frame keeps its length.
    t.c_iflag |= INPCK;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace

SerialDevice::SerialDevice(SerialLine line)
    : ByteStream(vedahost::Describe(Transport(line))), line_(std::move(line)) {}

std::string SerialDevice::Open(const Waiter&, int) {
  if (fd_ >= 0) return {};
  // O_NONBLOCK keeps open from waiting for a carrier; O_CLOEXEC keeps the descriptor, and the lock
  // tied to it, out of programs started by exec.
  const int fd = open(line_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot connect to " + Describe() + ": " + std::strerror(errno);
  // Two programs on one line garble each other's frames: the line is taken
  // only when no other process holds it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return "cannot connect to " + Describe() + ": the line is in use by another process";
    }
    return "cannot connect to " + Describe() + ": cannot lock it: " + std::strerror(error);
  }
  // Failing to read the old settings does not fail Open; Close then has nothing to restore.
  restore_ = tcgetattr(fd, &saved_) == 0;
  const termios settings = LineSettings(line_);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    const int error = errno;
    close(fd);
    return "cannot connect to " + Describe() + ": " + std::strerror(error);
  }
  fd_ = fd;
  return {};
}

void SerialDevice::Close() {
  if (fd_ < 0) return;
  // This comes before close because it needs the descriptor, and the lock is still held while the
  // settings change back.
  if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
  close(fd_);
  fd_ = -1;
}

ByteStream::Io SerialDevice::Write(const std::uint8_t* data, std::size_t size, std::size_t& count,
                                   int& error) {
  count = 0;
  const ssize_t n = write(fd_, data, size);
  if (n >= 0) {
    // This can be less than `size` when the output queue fills, so the caller has to send the
    // rest.
    count = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  if (errno == EINTR || errno == EAGAIN) return Io::kWouldBlock;
  error = errno;
  return Io::kFailed;
}

ByteStream::Io SerialDevice::Read(std::uint8_t* into, std::size_t capacity, std::size_t& count,
                                  int& error) {
  count = 0;
  // With VMIN and VTIME at 0 an empty queue can also give 0, so reading 0 as a hang-up relies on
  // the stream having been reported ready.
  const ssize_t n = read(fd_, into, capacity);
  if (n > 0) {
    count = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  // Ready yet nothing to read: the device hung up.
  if (n == 0) return Io::kClosed;
  if (errno == EINTR || errno == EAGAIN) return Io::kWouldBlock;
  error = errno;
  return Io::kFailed;
}

void SerialDevice::DiscardBuffered() {
  if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

std::string SerialDevice::ReadFailure(Io io, int error) const {
  // A hang-up comes without an errno, so it borrows the text of ECONNRESET.
  return "a reply that is not a Modbus RTU frame (" +
         std::string(std::strerror(io == Io::kClosed ? ECONNRESET : error)) + ")";
}

}  // namespace vedahost
