// vedadud: the device object of one precision air conditioner with a
// refrigerant-pump economiser (indoor unit, two compressor systems, two pump
// cabinets), read over Modbus.
#pragma once

#include <string>

#include "driver/document_renderer.h"
#include "driver/vedadud_data.h"
#include "framework/uni_data_device.h"
#include "host/sp_modbus.h"

class vedadud : public UniDataDevice<vedadud_Data_t, SPModbus, 5156> {
 public:
  vedadud();
  ~vedadud() override;

  // Never returns: the unit's data is served whole, not by variable. Throws
  // std::out_of_range with "数据未就绪" (no data yet), "数据已超时" (data over
  // 60 s old, or no usable time stamp) or "不支持变量" (data current).
  std::string Get_Value(unsigned int index, const std::string& name) const override;
  // Logs "vedadud::DeviceIoControl <code>", then runs the command. 801 copies
  // the data document as compact JSON text (no terminating zero) into `out`,
  // 803 stores the document's address (8 bytes); both bring the document up
  // to date first, set `out_length` to the size needed and return 0, or -1
  // copying nothing when `out_capacity` is smaller. The other codes are the
  // control commands and the write-status query.
  int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_capacity,
                      int& out_length) override;
  // Copies the data id into the record, then loads the settings.
  int InitSetting(const Json::Value& settings) override;
  // Starts a round: poll state 11 and the first of its eleven requests.
  int RefreshStatus() override;
  // Stores the reply of the current poll step or write acknowledgement.
  int process_payload(tab_type table, unsigned long count) override;
  // Reports the unit's alarms to the host's alarm service, by the mode: the
  // alarms mapped to an id (mode 1), none (modes 2 and 3), or all of them
  // under the fixed id (any other mode).
  void RunCheckThreshold() override;
  // Renders the last completed round into the data document, unless the
  // document already shows that round's data time stamp. Holds the document
  // lock for the whole call; the caller must not hold it.
  void GenJsonData() override;

 protected:
  // Stores the reply of round step `state` in its block; issues the next
  // request or completes the round.
  int TakeRoundStep(int state);
  // Sets the write status from an acknowledgement in a command poll state.
  void TakeAcknowledgement(int state);
  // Commands 801 and 803.
  int ExportDocumentText(void* out, int out_capacity, int& out_length);
  int ExportDocumentAddress(void* out, int out_capacity, int& out_length);

  // Control commands (codes 206, 210, 310, 320 and the status query). Each
  // returns DeviceIoControl's result; the outcome of a write arrives later as
  // the write status.
  int WriteRegister(const void* in, int in_length);
  int WriteRegisters(const void* in, int in_length);
  int WriteSetPoint(int code, const void* in, int in_length, void* out, int out_capacity,
                    int& out_length);
  int SwitchUnit(int code, const void* in, int in_length, void* out, int out_capacity,
                 int& out_length);
  int QueryWriteStatus(int code, const void* in, int in_length, void* out, int out_capacity,
                       int& out_length);
  // Issues a set-point or on/off write: one register, multiple-register
  // function, acknowledged in `ack_state`.
  void WriteOneRegister(int ack_state, int address, unsigned short value);
  // A command the unit will not get: write status 3, exchange ended, -1.
  int RejectCommand();
  // Input a command cannot be read from: write status 3, nothing else, -1.
  int RefuseInput();

  // Where the last rendering left the document's members: only changed ones
  // are written again. Guarded by docMutex_; the document at 803's address is
  // for reading only.
  vedadud_document::RenderMemo renderMemo_;
  int writeStatus_ = -1;   // -1 pending, 1 acknowledged, 3 failed or rejected
  int expectedEcho_ = -1;  // value or count the acknowledgement must carry
};
