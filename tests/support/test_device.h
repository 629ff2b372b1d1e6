// vedadud with its inner state opened up for tests.
#pragma once

#include <cstring>

#include "driver/vedadud.h"

class TestVedadud : public vedadud {
 public:
  using vedadud::aiSignalIdMap_;
  using vedadud::alarmSeq_;
  using vedadud::alarmSignalIdMap_;
  using vedadud::b_mode_;
  using vedadud::batchAlarm_;
  using vedadud::bitTable_;
  using vedadud::data_;
  using vedadud::dataReady_;
  using vedadud::dataTime_;
  using vedadud::doc_;
  using vedadud::expectedEcho_;
  using vedadud::pollState_;
  using vedadud::registerTable_;
  using vedadud::writeStatus_;
  // Configuration and threshold checks.
  using vedadud::CheckAOReport;
  using vedadud::CheckSignalThresholdMap;
  using vedadud::low2ThresholdMap_;
  using vedadud::lowThresholdMap_;
  using vedadud::nmAlarmIdMap_;
  using vedadud::reportSettings_;
  using vedadud::signalLevels_;
  using vedadud::signalNameMap_;
  using vedadud::signalValues_;
  using vedadud::up2ThresholdMap_;
  using vedadud::upThresholdMap_;

  const unsigned char* RecordBytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }
  unsigned char* MutableRecordBytes() { return reinterpret_cast<unsigned char*>(&data_); }

  void SetRegister(std::size_t offset, std::uint16_t value) {
    std::memcpy(MutableRecordBytes() + offset, &value, sizeof value);
  }
  std::uint16_t RegisterAt(std::size_t offset) const {
    std::uint16_t value;
    std::memcpy(&value, RecordBytes() + offset, sizeof value);
    return value;
  }
};
