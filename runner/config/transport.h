// How a runner reaches a unit: one value per unit, parsed once, from which
// the link is built, the unit is described and its port thread is chosen.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vedahost {

// A Modbus TCP unit (or gateway) at host:port.
struct TcpEndpoint {
  std::string host;  // a name or an address; an IPv6 address without brackets
  int port = 0;
  // Units at one address with the same number share one connection to it
  // (a gateway that takes one request at a time); another number, another
  // connection (a gateway that takes several).
  int connection = 1;
};

// Modbus RTU frames (unit id, PDU, CRC) carried on a TCP connection: a serial
// device server in transparent mode, with the units on the line behind it.
struct RtuOverTcp {
  TcpEndpoint gateway;
};

// A Modbus RTU serial line.
struct SerialLine {
  std::string device;
  int baud = 0;       // 0: not given, the device's own rate ("baudRate" setting)
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
};

using Transport = std::variant<TcpEndpoint, SerialLine, RtuOverTcp>;

// Parses HOST:PORT (an IPv6 host in brackets: [::1]:502). Returns nullopt and
// sets `why` when the text is not such an address.
std::optional<TcpEndpoint> ParseTcpEndpoint(const std::string& text, std::string& why);

// "tcp://HOST:PORT", "rtu-tcp://HOST:PORT" (an IPv6 host in brackets) or
// "rtu://DEVICE": how pages, lines and messages name the transport.
std::string Describe(const Transport& transport);

// Which units share a port thread and its one link, taking the port in turn
// one request at a time: those whose keys are equal. No key: the unit has a
// port, and a thread, of its own. The units on one serial device share it;
// so do the units on one RTU-over-TCP gateway connection (address and
// connection number), and the TCP units at one address and connection
// number when there are two or more of them (a lone TCP unit has no key).
// Returns the key of each of `transports`, in their order.
std::vector<std::optional<std::string>> PortKeys(const std::vector<Transport>& transports);

}  // namespace vedahost
