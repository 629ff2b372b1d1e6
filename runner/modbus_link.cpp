/*
 * Exchanges Modbus PDUs with a unit through a libmodbus context that the link owns. Tcp and Rtu
 * create the context and set a first timeout of one second; Open must succeed before Transact is
 * called. Transact sends through SendAndReceive, repeats after timeouts, then strips the framing
 * from the reply. A failed exchange closes the connection, so the caller has to Open again before
 * the next one.
 */
#include "runner/modbus_link.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

ModbusLink ModbusLink::Tcp(const std::string& host, int port, int unit) {
  const std::string service = std::to_string(port);
  modbus_t* context = modbus_new_tcp_pi(host.c_str(), service.c_str());
  if (context == nullptr) {
    throw std::runtime_error("cannot set up Modbus TCP to " + host + ":" + service + ": " +
                             modbus_strerror(errno));
  }
  // The 0 says that a TCP frame has no trailing checksum; Rtu passes 2 for its CRC bytes.
  ModbusLink link(context, unit, "tcp://" + host + ":" + service, 0);
  link.SetTimeout(1000);
  return link;
}

ModbusLink ModbusLink::Rtu(const std::string& device, int baud, char parity, int data_bits,
                           int stop_bits, int unit) {
  modbus_t* context = modbus_new_rtu(device.c_str(), baud, parity, data_bits, stop_bits);
  if (context == nullptr) {
    throw std::runtime_error("cannot set up Modbus RTU on " + device + ": " +
                             modbus_strerror(errno));
  }
  ModbusLink link(context, unit, "rtu://" + device, 2);
  link.SetTimeout(1000);
  return link;
}

ModbusLink::ModbusLink(_modbus* context, int unit, std::string description, int checksum_length)
    : context_(context),
      unit_(unit),
      checksum_length_(checksum_length),
      description_(std::move(description)) {
  modbus_set_slave(context_, unit_);
}

// The source gives up its context, so that its destructor returns early and the context is freed
// once only.
ModbusLink::ModbusLink(ModbusLink&& other) noexcept
    : context_(other.context_),
      unit_(other.unit_),
      checksum_length_(other.checksum_length_),
      retries_(other.retries_),
      gap_ms_(other.gap_ms_),
      open_(other.open_),
      description_(std::move(other.description_)) {
  other.context_ = nullptr;
  other.open_ = false;
}

ModbusLink::~ModbusLink() {
  if (context_ == nullptr) return;
  Close();
  modbus_free(context_);
}

std::string ModbusLink::Open() {
  if (open_) return {};
  if (modbus_connect(context_) == -1) {
    return "cannot connect to " + description_ + ": " + modbus_strerror(errno);
  }
  open_ = true;
  return {};
}

void ModbusLink::Close() {
  if (!open_) return;
  modbus_close(context_);
  open_ = false;
}

void ModbusLink::SetUnit(int unit) {
  unit_ = unit;
  modbus_set_slave(context_, unit_);
}

void ModbusLink::SetTimeout(int milliseconds) {
  // libmodbus takes seconds and microseconds apart: 1500 ms becomes 1 and 500000.
  modbus_set_response_timeout(context_, static_cast<uint32_t>(milliseconds / 1000),
                              static_cast<uint32_t>((milliseconds % 1000) * 1000));
}

std::string ModbusLink::Transact(const std::vector<std::uint8_t>& request,
                                 std::vector<std::uint8_t>& reply) {
  if (!open_) return "not connected to " + description_;
  // A raw request starts with the unit id; libmodbus adds the rest of the
  // framing. Writes go raw too, so that the echo reaches the device as sent.
  std::vector<std::uint8_t> raw;
  raw.reserve(request.size() + 1);
  raw.push_back(static_cast<std::uint8_t>(unit_));
  raw.insert(raw.end(), request.begin(), request.end());
  std::uint8_t adu[MODBUS_MAX_ADU_LENGTH];
  int length = SendAndReceive(raw, adu);
  // Only a timeout is repeated; other errors end the exchange at once. With retries_ at 2 the
  // request goes out at most three times.
  for (int attempt = 0; length == -1 && errno == ETIMEDOUT && attempt < retries_; ++attempt) {
    // Drops bytes that have arrived since the timeout, so that they are not read as the start of
    // the next reply.
    modbus_flush(context_);
    length = SendAndReceive(raw, adu);
  }
  if (length == -1) {
    // The text is taken before Close, which may change errno.
    const std::string why = modbus_strerror(errno);
    Close();
    return "no reply from " + description_ + ": " + why;
  }
  const int header = modbus_get_header_length(context_);
  // The length is tested first, so that a reply with no PDU is refused. The unit id is the last
  // header byte: adu[6] on TCP, where the header is 7 bytes, and adu[0] on RTU, where it is 1.
  if (length <= header + checksum_length_ || adu[header - 1] != unit_) {
    Close();
    return "reply from " + description_ + " is not from unit " + std::to_string(unit_);
  }
  // An RTU frame of 8 bytes, for example, leaves bytes 1 to 5 as the PDU, without the unit id and
  // the two CRC bytes.
  reply.assign(adu + header, adu + length - checksum_length_);
  return {};
}

int ModbusLink::SendAndReceive(const std::vector<std::uint8_t>& raw, std::uint8_t* adu) {
  // The pause comes before repeated requests too, since each attempt passes through here.
  if (gap_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
  if (modbus_send_raw_request(context_, raw.data(), static_cast<int>(raw.size())) == -1) {
    return -1;
  }
  return modbus_receive_confirmation(context_, adu);
}
