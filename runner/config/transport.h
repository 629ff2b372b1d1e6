// How a runner reaches a unit: one value per unit, parsed once, from which
// the link is built, the unit is described and its port thread is chosen.
#pragma once

#include <optional>
#include <string>
#include <variant>

// A Modbus TCP unit (or gateway) at host:port.
struct TcpEndpoint {
  std::string host;  // a name or an address; an IPv6 address without brackets
  int port = 0;
};

// A Modbus RTU serial line.
struct SerialLine {
  std::string device;
  int baud = 9600;    // 0 (only from the command line): the device's own rate
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
};

using Transport = std::variant<TcpEndpoint, SerialLine>;

// Parses HOST:PORT (an IPv6 host in brackets: [::1]:502). Returns nullopt and
// sets `why` when the text is not such an address.
std::optional<TcpEndpoint> ParseTcpEndpoint(const std::string& text, std::string& why);

// "tcp://HOST:PORT" (an IPv6 host in brackets) or "rtu://DEVICE": how pages,
// lines and messages name the transport.
std::string Describe(const Transport& transport);

// Which units share a port thread, taking the port in turn: those whose keys
// are equal. No key: the unit has a port, and a thread, of its own. Today the
// units on one serial device share it; each TCP unit has its own connection.
std::optional<std::string> PortKey(const Transport& transport);
