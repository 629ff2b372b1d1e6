#include "runner/config/transport.h"

#include <cstdlib>
#include <map>

namespace vedahost {

namespace {

// The visitor of a Transport's alternatives.
template <typename... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
// Deduces the base types from the lambdas, which C++17 does not do for an aggregate by itself.
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// HOST:PORT, an IPv6 host in brackets.
std::string Address(const TcpEndpoint& tcp) {
  const bool v6 = tcp.host.find(':') != std::string::npos;
  return (v6 ? "[" + tcp.host + "]" : tcp.host) + ":" + std::to_string(tcp.port);
}

}  // namespace

std::optional<TcpEndpoint> ParseTcpEndpoint(const std::string& text, std::string& why) {
  // Splitting at the last colon leaves those of an IPv6 host alone: "[::1]:502" gives host "::1"
  // and port 502.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    why = "'" + text + "' is not HOST:PORT";
    return std::nullopt;
  }
  TcpEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  if (endpoint.host.size() >= 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long value = std::strtol(port.c_str(), &end, 10);
  // "502x" leaves `end` at the x. A number too large for long is clamped by strtol and fails the
  // range test.
  if (endpoint.host.empty() || *end != '\0' || value < 1 || value > 65535) {
    why = "'" + text + "' is not HOST:PORT with a port from 1 to 65535";
    return std::nullopt;
  }
  endpoint.port = static_cast<int>(value);
  return endpoint;
}

std::string Describe(const Transport& transport) {
  return std::visit(Overloaded{
                        [](const TcpEndpoint& tcp) { return "tcp://" + Address(tcp); },
                        [](const SerialLine& line) { return "rtu://" + line.device; },
                        [](const RtuOverTcp& rtu) { return "rtu-tcp://" + Address(rtu.gateway); },
                    },
                    transport);
}

std::vector<std::optional<std::string>> PortKeys(const std::vector<Transport>& transports) {
  // The connection a unit would be polled over; TCP ones count as shared
  // only when more than one unit names them.
  const auto connection = [](const TcpEndpoint& tcp) {
    return Address(tcp) + "#" + std::to_string(tcp.connection);
  };
  // Counted in a pass of its own, since whether a unit shares may depend on a later one.
  std::map<std::string, int> tcp_units;
  for (const Transport& transport : transports) {
    if (const auto* tcp = std::get_if<TcpEndpoint>(&transport))
      ++tcp_units["tcp://" + connection(*tcp)];
  }
  std::vector<std::optional<std::string>> keys;
  for (const Transport& transport : transports) {
    keys.push_back(
        std::visit(Overloaded{
                       [&](const TcpEndpoint& tcp) {
                         const std::string key = "tcp://" + connection(tcp);
                         return tcp_units[key] > 1 ? std::optional(key) : std::nullopt;
                       },
                       [](const SerialLine& line) { return std::optional("rtu://" + line.device); },
                       [&](const RtuOverTcp& rtu) {
                         return std::optional("rtu-tcp://" + connection(rtu.gateway));
                       },
                   },
                   transport));
  }
  return keys;
}

}  // namespace vedahost
