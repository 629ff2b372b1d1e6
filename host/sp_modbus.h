// SPModbus: the framework's Modbus master for one device.
//
// A device issues one request at a time with the modbus_* operations; the
// host transmits it and hands the reply to process(), which checks it against
// the outstanding request, stores it in the bit or register table and calls
// the device's process_payload. A reply that does not answer the request goes
// to on_error and leaves the tables as they were.
#pragma once

#include <optional>

#include "host/host_api.h"
#include "host/modbus_pdu.h"
#include "host/smd_spdevice.h"

class HOST_API SPModbus : public SMDSPDevice {
 public:
  enum tab_type { TAB_BITS = 0, TAB_REGISTERS = 1 };

  SPModbus();
  ~SPModbus() override;

  // Slot 13: the Modbus master's own settings. 0 when the settings are a JSON
  // object (or null, meaning none), -1 otherwise. An optional "baudRate"
  // number sets the port's baud rate.
  int InitSetting(const Json::Value& settings) override;
  // Slot 10: also forgets the outstanding request.
  void Reset() override;
  // Slot 24: `data` is one reply PDU, function code first, framing removed.
  // Returns process_payload's result, or -1 when the reply was refused.
  int process(unsigned char* data, unsigned long length) override;
  // Slot 31: the reply is in the table; 1 while the exchange goes on, 0 when
  // it is finished.
  virtual int process_payload(tab_type table, unsigned long count) = 0;
  // Slot 32: a reply could not be used. Prints "SPModbus get error"; returns 0.
  virtual int on_error();

  // Requests. Each replaces the outstanding request and returns 0, or returns
  // -1 and sends nothing when the request is outside Modbus limits.
  int modbus_read_registers(int address, int count);
  int modbus_read_bits(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  const std::optional<ModbusRequest>& OutstandingRequest() const { return outstanding_; }

 protected:
  modbus_pdu::BitTable bitTable_;  // as long as the largest bit read so far
  modbus_pdu::RegisterTable registerTable_{};

 private:
  int Submit(ModbusRequest request);

  std::optional<ModbusRequest> outstanding_;
};
