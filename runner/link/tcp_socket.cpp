/*
 * Keeps one non-blocking TCP connection in fd_, where -1 means none is open. Open must have
 * succeeded before Write or Read, which pass fd_ straight to the kernel. Both report an
 * interrupted call or one that would block as kWouldBlock, and fill in error only with kFailed. A
 * failed Open leaves fd_ at -1, so it can be called again, and Close may be repeated.
 */
#include "runner/link/tcp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vedahost {

namespace {

// Requests are small and answered one at a time: send each at once.
void SetLowDelay(int fd, int family) {
  // The results are ignored: a socket that refuses these options still carries data, only perhaps
  // later.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // IP_TOS belongs to IPv4, so an IPv6 socket goes without it.
  if (family == AF_INET) {
    const int low_delay = IPTOS_LOWDELAY;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &low_delay, sizeof low_delay);
  }
}

}  // namespace

// The base is initialized before endpoint_, so the description is made while the argument still
// holds its value; the move comes after.
TcpSocket::TcpSocket(TcpEndpoint endpoint)
    : ByteStream(vedahost::Describe(Transport(endpoint))), endpoint_(std::move(endpoint)) {}

TcpSocket::TcpSocket(RtuOverTcp gateway)
    : ByteStream(vedahost::Describe(Transport(gateway))), endpoint_(std::move(gateway.gateway)) {}

std::string TcpSocket::Open(const Waiter& waiter, int timeout_ms) {
  if (fd_ >= 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(endpoint_.port);
  const int rc = getaddrinfo(endpoint_.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return "cannot resolve host " + endpoint_.host + ": " +
           (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  // Each address that fails overwrites this, so the final message gives the reason of the last one
  // tried.
  int failure = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = errno;
      continue;
    }
    SetLowDelay(fd, a->ai_family);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      return {};
    }
    failure = errno;
    if (failure == EINPROGRESS) {
      // The deadline starts anew for each address: with timeout_ms 1000 and three addresses that
      // never answer, Open takes about 3 s plus the name lookup.
      const auto deadline = Waiter::Clock::now() + std::chrono::milliseconds(timeout_ms);
      int error = 0;
      switch (waiter.Wait(fd, POLLOUT, deadline, error)) {
        case Waiter::Result::kReady: {
          socklen_t length = sizeof error;
          // Readiness only says that the connect has ended; SO_ERROR tells whether it succeeded.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          if (error == 0) {
            fd_ = fd;
            return {};
          }
          failure = error;
          break;
        }
        case Waiter::Result::kTimeout:
          failure = ETIMEDOUT;
          break;
        case Waiter::Result::kStopped:
          waiter.Forget(fd);
          close(fd);
          return "cannot connect to " + Describe() + ": the run was stopped";
        case Waiter::Result::kFailed:
          failure = error;
          break;
      }
      waiter.Forget(fd);
    }
    close(fd);
  }
  return "cannot connect to " + Describe() + ": " + std::strerror(failure);
}

void TcpSocket::Close() {
  if (fd_ < 0) return;
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  fd_ = -1;
}

ByteStream::Io TcpSocket::Write(const std::uint8_t* data, std::size_t size, std::size_t& count,
                                int& error) {
  count = 0;
  // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which by default ends
  // the process. The kernel may take only part of the data, so count can be less than size.
  const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    count = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
  error = errno;
  return Io::kFailed;
}

ByteStream::Io TcpSocket::Read(std::uint8_t* into, std::size_t capacity, std::size_t& count,
                               int& error) {
  count = 0;
  const ssize_t n = recv(fd_, into, capacity, 0);
  if (n > 0) {
    count = static_cast<std::size_t>(n);
    return Io::kDone;
  }
  // A stream socket gives 0 when the peer has finished sending. A capacity of 0 would give 0 too,
  // so callers must pass room for at least one byte.
  if (n == 0) return Io::kClosed;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
  error = errno;
  return Io::kFailed;
}

void TcpSocket::DiscardBuffered() {
  if (fd_ < 0) return;
  std::uint8_t sink[512];
  // Stops when nothing is left, the peer has closed or the call fails; none of these is reported.
  while (recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

std::string TcpSocket::ReadFailure(Io io, int error) const {
  if (io == Io::kClosed) return "the connection was closed by the unit";
  return std::string("the connection failed: ") + std::strerror(error);
}

}  // namespace vedahost
