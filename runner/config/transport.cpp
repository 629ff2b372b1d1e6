#include "runner/config/transport.h"

#include <cstdlib>

namespace {

// The visitor of a Transport's alternatives.
template <typename... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

std::optional<TcpEndpoint> ParseTcpEndpoint(const std::string& text, std::string& why) {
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
  if (endpoint.host.empty() || *end != '\0' || value < 1 || value > 65535) {
    why = "'" + text + "' is not HOST:PORT with a port from 1 to 65535";
    return std::nullopt;
  }
  endpoint.port = static_cast<int>(value);
  return endpoint;
}

std::string Describe(const Transport& transport) {
  return std::visit(Overloaded{
                        [](const TcpEndpoint& tcp) {
                          const bool v6 = tcp.host.find(':') != std::string::npos;
                          return "tcp://" + (v6 ? "[" + tcp.host + "]" : tcp.host) + ":" +
                                 std::to_string(tcp.port);
                        },
                        [](const SerialLine& line) { return "rtu://" + line.device; },
                    },
                    transport);
}

std::optional<std::string> PortKey(const Transport& transport) {
  return std::visit(
      Overloaded{
          [](const TcpEndpoint&) { return std::optional<std::string>(); },
          [](const SerialLine& line) { return std::optional("rtu://" + line.device); },
      },
      transport);
}
