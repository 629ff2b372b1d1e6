// UniDataDevice: a device whose data is one packed record read in rounds.
//
// `Data` is the record, `Protocol` the framework base it is polled through,
// `SpId` the identifier under which a finished record is handed to the host.
// The template completes rounds (stamp, hand-over, alarms, thresholds,
// history), takes records back from the host's cache and holds the device's
// configuration and data document. Devices supply process_payload and
// override RunCheckThreshold and GenJsonData.
#pragma once

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "host/ttime.h"

template <typename Data, typename Protocol, int SpId>
class UniDataDevice : public Protocol {
 public:
  static_assert(std::is_trivially_copyable<Data>::value, "the record is copied as bytes");
  static constexpr int kRecordSize = static_cast<int>(sizeof(Data));

  // A threshold rule: (message text, threshold, recovery value, active, level).
  using ThresholdRule = std::tuple<std::string, float, float, bool, int>;
  using ThresholdMap = std::map<std::string, ThresholdRule>;

  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
  ~UniDataDevice() override = default;

  using Protocol::LoadFromCache;

  // Takes over a stored record image of exactly the record's size and
  // completes a round with it. Returns 1 when taken, 0 when refused.
  int LoadFromCache(const unsigned char* data, int length) override {
    if (data == nullptr || length != kRecordSize) return 0;
    std::memcpy(&data_, data, sizeof data_);
    this->dataReady_ = true;
    RoundDone();
    return 1;
  }

  // Completes a round: stamps the record with the local time, hands it to the
  // host, reports the alarms, runs the threshold checks of the mode, submits
  // the batch of threshold results and stores the record in the history.
  void RoundDone() override {
    if (!this->dataReady_) this->dataReady_ = true;
    this->dataTime_ = this->LocalTimeNow();
    StampUpdateTime();
    this->SendSP(SpId, Bytes(), sizeof data_, false);
    this->Reset();
    this->batchAlarm_ = 0;
    this->alarmSeq_ = 1;
    RunCheckThreshold();
    if (b_mode_ == 1 || b_mode_ == 5) GenJsonData();
    std::cout << "rvSize is " << this->ruleValues_.size() << std::endl;
    const bool batch = this->DoBatchCheckThreshold(this->ruleValues_);
    this->batchAlarm_ = static_cast<std::uint8_t>(this->batchAlarm_ | (batch ? 1 : 0));
    this->SaveDeviceHistory(Bytes(), sizeof data_);
    this->ruleValues_.clear();
  }

  // The settings go to the protocol layer as they are.
  int InitSetting(const Json::Value& settings) override { return Protocol::InitSetting(settings); }

  // Slot 33: reports the record's alarms to the host.
  virtual void RunCheckThreshold() {}
  // Slot 34: brings the data document up to date.
  virtual void GenJsonData() {}

 protected:
  const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

  // The low seven bytes of the packed time, least significant first, become
  // the record's update_time.
  void StampUpdateTime() {
    const std::uint64_t packed = get_ttime(this->dataTime_);
    static_assert(sizeof data_.update_time == 7, "update_time holds seven bytes");
    for (int i = 0; i < 7; ++i) data_.update_time[i] = static_cast<unsigned char>(packed >> (8 * i));
  }

  Data data_;
  std::int32_t b_mode_ = 1;
  std::map<std::string, std::string> nmAlarmIdMap_;
  std::map<std::string, std::string> signalNameMap_;
  std::map<std::string, std::string> alarmSignalIdMap_;
  ThresholdMap upThresholdMap_;
  ThresholdMap up2ThresholdMap_;
  ThresholdMap lowThresholdMap_;
  ThresholdMap low2ThresholdMap_;
  boost::posix_time::ptime docTime_;  // not-a-date-time: nothing rendered yet
  std::mutex docMutex_;
  Json::Value doc_;
  std::map<std::string, std::pair<std::string, std::string>> aiSignalIdMap_;
};
