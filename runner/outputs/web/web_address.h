// Where the web server listens, and the Host headers it answers when that
// is a loopback address.
#pragma once

#include <string>

namespace vedahost {

struct WebAddress {
  std::string host = "127.0.0.1";
  int port = 8080;
};

// "HOST:PORT", "[IPv6]:PORT" or "PORT" (on 127.0.0.1). Port 0 picks a free
// port. Returns an empty text or why the address cannot be used.
[[nodiscard]] std::string ParseWebAddress(const std::string& text, WebAddress& address);

// A Host header naming this machine by loopback: exactly "localhost", an IPv4
// loopback address (127.x.y.z in plain decimal) or "[::1]", each with or
// without ":PORT".
bool IsLoopbackHostHeader(const std::string& header);

// A listening address on loopback: "localhost", "::1" or 127.x.y.z.
bool IsLoopbackListener(const std::string& host);

}  // namespace vedahost
