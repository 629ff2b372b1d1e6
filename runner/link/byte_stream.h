// The byte stream a link carries its frames on: a TCP socket or a serial
// device. It knows nothing of Modbus; a Framing (framing.h) finds the frames
// in what it reads. Reads and writes never wait: the caller waits for the
// descriptor (the link through a Waiter; an event loop could register it).
// Not thread-safe: one thread uses a stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/link/waiter.h"

namespace vedahost {

class ByteStream {
 public:
  // What a read or a write came to.
  enum class Io {
    kDone,        // some bytes moved (`count` says how many)
    kWouldBlock,  // none now; wait for the descriptor
    kClosed,      // the other end closed the stream
    kFailed,      // `error` says why
  };

  virtual ~ByteStream() = default;

  // Opens the stream if it is not open, waiting on `waiter` for at most
  // `timeout_ms` (a TCP connection). Returns an empty text, or why not; when
  // the run's stop ended the wait, waiter.Stopped() is true.
  [[nodiscard]] virtual std::string Open(const Waiter& waiter, int timeout_ms) = 0;
  virtual void Close() = 0;
  bool IsOpen() const { return Descriptor() >= 0; }
  // The open stream's non-blocking descriptor, to wait on; -1 when closed.
  virtual int Descriptor() const = 0;

  // Writes what the stream takes now of `data`, `size` bytes.
  virtual Io Write(const std::uint8_t* data, std::size_t size, std::size_t& count, int& error) = 0;
  // Reads what has arrived, at most `capacity` bytes.
  virtual Io Read(std::uint8_t* into, std::size_t capacity, std::size_t& count, int& error) = 0;
  // Drops what has arrived and not been read, and what is written but not yet
  // sent, where the stream holds such (a serial line's buffers).
  virtual void DiscardBuffered() = 0;
  // What a read that came to `io` (kClosed, or kFailed with `error`) is
  // said as: "the connection was closed by the unit", ...
  virtual std::string ReadFailure(Io io, int error) const = 0;
  // Whether a failed read ends the connection (a socket: it is opened again
  // for the next request) or leaves the stream open, what came counted as an
  // unusable reply (a serial line: its input is drained).
  virtual bool LostWithFailedRead() const = 0;

  // "tcp://HOST:PORT" or "rtu://DEVICE".
  const std::string& Describe() const { return description_; }

 protected:
  explicit ByteStream(std::string description) : description_(std::move(description)) {}

 private:
  std::string description_;
};

}  // namespace vedahost
