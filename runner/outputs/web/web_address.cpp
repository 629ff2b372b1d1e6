/*
 * Parses the address to listen on and decides which names count as loopback. The listener check
 * takes a bare "::1", because ParseWebAddress() strips the brackets, while the Host header check
 * wants "[::1]". Names are compared as text and not resolved, so other spellings of a loopback
 * address are not recognised.
 */
#include "runner/outputs/web/web_address.h"

#include "runner/outputs/web/plain_decimal.h"

namespace vedahost {

namespace {

// 127.x.y.z, each part a plain decimal number up to 255 without leading zeros.
bool IsIpv4Loopback(const std::string& name) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? name.find('.', start) : name.size();
    if (end == std::string::npos) return false;
    const std::string number = name.substr(start, end - start);
    // The digit and length checks come before stoi(), which so gets three digits at most. The last
    // part runs to the end of the name: 127.0.0.1.5 fails on "1.5".
    if (!AllDigits(number) || number.size() > 3 || (number.size() > 1 && number[0] == '0') ||
        std::stoi(number) > 255 || (part == 0 && number != "127")) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsLoopbackListener(const std::string& host) {
  return host == "localhost" || host == "::1" || IsIpv4Loopback(host);
}

std::string ParseWebAddress(const std::string& text, WebAddress& address) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("]:");
    if (end == std::string::npos) return "'" + text + "' is not [IPv6]:PORT";
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:8080" splits at its last colon into "::1" and "8080"; the colon left in the host gets
    // it refused.
    if (host.empty() || host.find(':') != std::string::npos) {
      return "'" + text + "' is not HOST:PORT (write an IPv6 address as [ADDRESS]:PORT)";
    }
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return "'" + text + "': the port must be a number from 0 to 65535";
  }
  // Written only once host and port have passed, so a refused text leaves `address` as it was.
  address.host = host;
  address.port = std::stoi(port);
  return {};
}

bool IsLoopbackHostHeader(const std::string& header) {
  std::string name = header;
  // In "[::1]" the last colon has a ']' after it, so it is not taken for the start of a port.
  if (const auto colon = header.rfind(':');
      colon != std::string::npos && header.find(']', colon) == std::string::npos) {
    const std::string port = header.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return false;
    name = header.substr(0, colon);
  }
  return name == "localhost" || name == "[::1]" || IsIpv4Loopback(name);
}

}  // namespace vedahost
