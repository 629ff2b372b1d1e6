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
  // A Modbus RTU serial line. `parity` is 'N', 'E' or 'O'.
  static ModbusLink Rtu(const std::string& device, int baud, char parity, int data_bits,
                        int stop_bits, int unit);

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
  // A request that times out is sent again up to `retries` times.
  void SetRetries(int retries) { retries_ = retries; }
  // The unit the next requests go to (units share a serial line).
  void SetUnit(int unit);
  // A pause before each request, for units that need quiet between frames.
  void SetGap(int milliseconds) { gap_ms_ = milliseconds; }

  const std::string& Describe() const { return description_; }

 private:
  ModbusLink(_modbus* context, int unit, std::string description, int checksum_length);

  // One send and receive; errno tells a timeout.
  int SendAndReceive(const std::vector<std::uint8_t>& raw, std::uint8_t* adu);

  _modbus* context_;
  int unit_;
  int checksum_length_;  // trailing CRC bytes of the serial framing
  int retries_ = 0;
  int gap_ms_ = 0;
  bool open_ = false;
  std::string description_;
};
