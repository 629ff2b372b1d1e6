// SMDSPDevice: a device behind a serial or network port that the framework
// polls in exchanges of requests and replies.
#pragma once

#include "host/host_api.h"
#include "host/smd_vdevice.h"
#include "host/types.h"

class HOST_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  // Slot 10: ends the exchange in progress and tells the host.
  void Reset() override;
  // Slot 12: also clears any exchange left from before.
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& settings) override;

  // Slot 23. Starts an exchange; devices issue their first request after it.
  virtual int RefreshStatus();
  // Slot 24. A reply has arrived; the protocol layer parses it. Returns -1 when
  // the reply was not taken.
  virtual int process(unsigned char* data, unsigned long length);
  // Slot 25. True between the start of an exchange and its end.
  virtual bool IsProcessing();
  // Slot 26. True when an exchange has been in progress for over a minute.
  virtual bool IsStalled();
  // Slots 27 and 28. This host speaks to units only through the Modbus
  // requests of SPModbus and carries no raw frames: -1.
  virtual int SendData(const unsigned char* data, unsigned long length);
  virtual int SendParityData(const unsigned char* data, unsigned long length, EnumParity parity);
  // Slot 29. Asks the host to have the port open (before every write).
  virtual int OpenPort();
  // Slot 30.
  virtual int ClosePort();

  int PollState() const { return pollState_; }
  int BaudRate() const { return baudRate_; }

 protected:
  int pollState_ = 0;
  int baudRate_ = 9600;

 private:
  bool processing_ = false;
  boost::posix_time::ptime exchangeStart_;
};
