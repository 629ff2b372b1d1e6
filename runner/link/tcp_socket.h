// A TCP connection to a unit or gateway, as a link's byte stream. The name is
// resolved on every open; each address it resolves to is tried in turn with
// a non-blocking connect that waits (poll, no select: any descriptor number
// works) for at most the given timeout or the run's stop.
#pragma once

#include "runner/config/transport.h"
#include "runner/link/byte_stream.h"

namespace vedahost {

class TcpSocket : public ByteStream {
 public:
  explicit TcpSocket(TcpEndpoint endpoint);
  // The connection to a serial device server, described as rtu-tcp://.
  explicit TcpSocket(RtuOverTcp gateway);
  ~TcpSocket() override { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // "cannot resolve host NAME: ...", "cannot connect to tcp://HOST:PORT: ...".
  [[nodiscard]] std::string Open(const Waiter& waiter, int timeout_ms) override;
  void Close() override;
  int Descriptor() const override { return fd_; }
  Io Write(const std::uint8_t* data, std::size_t size, std::size_t& count, int& error) override;
  Io Read(std::uint8_t* into, std::size_t capacity, std::size_t& count, int& error) override;
  // Reads and drops what has arrived (RTU frames on a socket: a late reply).
  void DiscardBuffered() override;
  std::string ReadFailure(Io io, int error) const override;
  bool LostWithFailedRead() const override { return true; }

 private:
  TcpEndpoint endpoint_;
  int fd_ = -1;
};

}  // namespace vedahost
