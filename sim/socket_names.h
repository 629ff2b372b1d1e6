#pragma once
// How vedasim names its sockets and says things: shared by the unit server
// and the gateway server so both speak of peers and addresses alike.
#include <string>

namespace vedasim {

// "[::1]" for an IPv6 literal, the host unchanged otherwise.
std::string BracketIfIpv6(const std::string& host);

// "HOST:PORT" of the socket's peer, or "a client" when the kernel cannot say.
std::string PeerOf(int fd);

// The port a listening socket was bound to (useful after binding port 0), or -1.
int BoundPort(int fd);

// One diagnostic line on standard error, "vedasim: " first.
void Log(const std::string& line);

}  // namespace vedasim
