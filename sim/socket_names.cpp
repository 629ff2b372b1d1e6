/*
 * Turns socket descriptors into text and port numbers, and prints diagnostic lines on standard
 * error. PeerOf passes the host through BracketIfIpv6, so the colon before the port cannot be
 * taken for part of an IPv6 address.
 */
#include "sim/socket_names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

namespace vedasim {

std::string BracketIfIpv6(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string PeerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags keep getnameinfo from looking up names, which could block.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), port,
                  sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "a client";
  }
  return BracketIfIpv6(host) + ":" + port;
}

int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  // Ports are stored in network byte order, hence ntohs.
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void Log(const std::string& line) { std::cerr << "vedasim: " << line << std::endl; }

}  // namespace vedasim
