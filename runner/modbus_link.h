// One Modbus connection through libmodbus: it frames the PDUs that devices
// build, sends them and returns the reply PDUs. Framing, transaction ids,
// CRCs and timeouts are libmodbus's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _modbus;

class ModbusLink {
 public:
  // A Modbus TCP connection to host:port, speaking to unit `unit`.
  static ModbusLink Tcp(const std::string& host, int port, int unit);

  ModbusLink(ModbusLink&& other) noexcept;
  ModbusLink& operator=(ModbusLink&&) = delete;
  ~ModbusLink();

  // Opens the connection if it is not open. Returns an empty text on success,
  // otherwise why not.
  std::string Open();
  void Close();
  bool IsOpen() const { return open_; }

  // Sends one request PDU and waits for the reply. On success fills `reply`
  // with the reply PDU (function code first) and returns an empty text;
  // otherwise returns why not and closes the connection, so that a late reply
  // cannot be taken for the answer to the next request.
  std::string Transact(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);

  // Response timeout for each request.
  void SetTimeout(int milliseconds);

  const std::string& Describe() const { return description_; }

 private:
  ModbusLink(_modbus* context, int unit, std::string description);

  _modbus* context_;
  int unit_;
  bool open_ = false;
  std::string description_;
};
