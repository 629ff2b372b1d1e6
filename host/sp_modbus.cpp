/*
 * Pairs one outstanding request with the next reply. The modbus_* operations build a request, and
 * Submit validates it, keeps it in outstanding_ and passes it to the host services. process()
 * takes it back out, parses the reply against it into the tables and calls process_payload.
 */
#include "host/sp_modbus.h"

#include <iostream>

#include "host/host_services.h"

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& settings) {
  if (!settings.isNull() && !settings.isObject()) return -1;
  const Json::Value& baud =
      settings.isObject() ? settings["baudRate"] : Json::Value::nullSingleton();
  if (baud.isInt() && baud.asInt() > 0) baudRate_ = baud.asInt();
  return 0;
}

void SPModbus::Reset() {
  outstanding_.reset();
  SMDSPDevice::Reset();
}

int SPModbus::process(unsigned char* data, unsigned long length) {
  if (!outstanding_) {
    on_error();
    return -1;
  }
  const ModbusRequest request = std::move(*outstanding_);
  // Emptied before process_payload runs, because the device may submit its next request from there
  // and a later reset would drop that one.
  outstanding_.reset();
  const modbus_pdu::ReplyKind kind =
      modbus_pdu::ParseReply(request, data, length, bitTable_, registerTable_);
  if (kind == modbus_pdu::ReplyKind::kMismatch) {
    on_error();
    return -1;
  }
  const tab_type table = request.function == modbus_pdu::kReadBits ? TAB_BITS : TAB_REGISTERS;
  return process_payload(table, static_cast<unsigned long>(request.count));
}

int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

int SPModbus::modbus_read_registers(int address, int count) {
  return Submit(ModbusRequest{modbus_pdu::kReadRegisters, address, count, {}});
}

int SPModbus::modbus_read_bits(int address, int count) {
  return Submit(ModbusRequest{modbus_pdu::kReadBits, address, count, {}});
}

int SPModbus::modbus_write_register(int address, int value) {
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (value < 0 || value > 0xFFFF) return -1;
  return Submit(
      ModbusRequest{modbus_pdu::kWriteRegister, address, 1, {static_cast<std::uint16_t>(value)}});
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  // The vector below reads `count` values through the pointer, so both are checked first.
  if (values == nullptr || count < 1 || count > modbus_pdu::kMaxWriteRegisters) return -1;
  return Submit(ModbusRequest{modbus_pdu::kWriteRegisters, address, count,
                              std::vector<std::uint16_t>(values, values + count)});
}

int SPModbus::Submit(ModbusRequest request) {
  // A refused request leaves the earlier outstanding one in place.
  if (!modbus_pdu::Validate(request).empty()) return -1;
  outstanding_ = request;
  if (HostServices* services = Services()) services->SubmitRequest(*this, *outstanding_);
  return 0;
}
