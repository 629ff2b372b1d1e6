// A plain TCP client for tests of the web server: sends bytes exactly as
// given (a malformed request too) from a chosen loopback address, and reads
// the answer until the server closes. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace raw_http {

// A socket connected to 127.0.0.1:`port` from `from` (any 127.x.y.z); -1 if not.
inline int Connect(int port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What arrives until the server closes, or until `timeout` passes.
inline std::string ReadToEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// Sends `bytes` on a new connection and returns the whole answer.
inline std::string Exchange(int port, const std::string& bytes, const char* from = "127.0.0.1") {
  const int fd = Connect(port, from);
  if (fd < 0) return {};
  std::string answer;
  if (SendAll(fd, bytes)) answer = ReadToEnd(fd);
  close(fd);
  return answer;
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// The final answer of `bytes`, after any 100 Continue.
inline Answer Parse(std::string bytes) {
  Answer answer;
  while (bytes.rfind("HTTP/1.1 100", 0) == 0) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    bytes.erase(0, end + 4);
  }
  const auto end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.", 0) != 0 || end == std::string::npos || bytes.size() < 12) {
    return answer;
  }
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  return answer;
}

}  // namespace raw_http
