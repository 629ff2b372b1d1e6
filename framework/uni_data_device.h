// UniDataDevice: a device whose data is one packed record read in rounds.
//
// `Data` is the record, `Protocol` the framework base it is polled through,
// `SpId` the identifier under which a finished record is handed to the host.
// The template completes rounds (stamp, hand-over, alarms, thresholds,
// history), takes records back from the host's cache and holds the device's
// configuration and data document. Devices supply process_payload and
// override RunCheckThreshold and GenJsonData.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/operating_mode.h"
#include "framework/threshold_rules.h"
#include "host/ttime.h"

template <typename Data, typename Protocol, int SpId>
class UniDataDevice : public Protocol {
 public:
  static_assert(std::is_trivially_copyable<Data>::value, "the record is copied as bytes");
  static constexpr int kRecordSize = static_cast<int>(sizeof(Data));

  // A threshold rule: (alarm id, threshold, recovery value, active, level).
  using ThresholdRule = threshold_rules::Rule;
  using ThresholdMap = threshold_rules::Table;

  // Operating modes that load configuration.
  static constexpr std::int32_t kRuleFileMode = operating_mode::kRuleFile;
  static constexpr std::int32_t kNetworkIdMode = operating_mode::kNetworkIds;
  static constexpr std::int32_t kThresholdRuleMode = operating_mode::kThresholdRules;

  UniDataDevice() {
    std::memset(&data_, 0, sizeof data_);
    std::memset(&lastRound_.record, 0, sizeof lastRound_.record);
  }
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
    KeepLastRound();
    this->SendSP(SpId, Bytes(), sizeof data_, false);
    this->Reset();
    this->batchAlarm_ = 0;
    this->alarmSeq_ = 1;
    RunCheckThreshold();
    if (b_mode_ == kRuleFileMode) {
      GenJsonData();
      std::lock_guard<std::mutex> lock(docMutex_);
      CheckAnalogSignals();
    } else if (b_mode_ == kThresholdRuleMode) {
      GenJsonData();
      std::lock_guard<std::mutex> lock(docMutex_);
      CheckSignalThresholdMap(upThresholdMap_, true);
      CheckSignalThresholdMap(up2ThresholdMap_, true);
      CheckSignalThresholdMap(lowThresholdMap_, false);
      CheckSignalThresholdMap(low2ThresholdMap_, false);
    }
    std::cout << "rvSize is " << this->ruleValues_.size() << std::endl;
    const bool batch = this->DoBatchCheckThreshold(this->ruleValues_);
    this->batchAlarm_ = static_cast<std::uint8_t>(this->batchAlarm_ | (batch ? 1 : 0));
    this->SaveDeviceHistory(Bytes(), sizeof data_);
    this->ruleValues_.clear();
  }

  // Copies the data id into the record, reads the operating mode from
  // "appSetting"/"b_mode" and loads that mode's configuration: the rule file
  // (mode 1), the network-management alarm ids (mode 3) or the threshold rules
  // (mode 5). Then passes the settings to the protocol layer and returns its
  // result. A rule-file reader's exception (YAML::Exception,
  // boost::property_tree::ptree_error) or jsoncpp's, for a value that has no
  // text, leaves it; the protocol layer then gets nothing.
  int InitSetting(const Json::Value& settings) override;

  // Slot 33: reports the record's alarms to the host.
  virtual void RunCheckThreshold() {}
  // Slot 34: brings the data document up to date.
  virtual void GenJsonData() {}

 protected:
  // A completed round: the record and its data time stamp.
  struct CompletedRound {
    Data record;
    boost::posix_time::ptime time;
  };

  // Copies the last completed round into `round` unless its time stamp equals
  // `seen`. Returns whether it copied. Takes only the round lock, so callers
  // may hold the document lock.
  bool CopyLastRoundIfNew(const boost::posix_time::ptime& seen, CompletedRound& round) const {
    std::lock_guard<std::mutex> lock(lastRoundMutex_);
    if (lastRound_.time == seen) return false;
    round = lastRound_;
    return true;
  }

  const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

  // Loading of the mode's configuration (uni_data_device_config-inl.h).
  void LoadRuleFile();
  void LoadNetworkAlarmIds(const Json::Value& settings);
  void LoadThresholdRules(const Json::Value& settings);

  // Rule-file mode, every round, under the document lock: the host's threshold
  // check and the report check for each numeric document member named in
  // aiSignalIdMap_. An entry whose signal id is too short to derive the
  // threshold id from, or whose member is text or a structure, is skipped.
  void CheckAnalogSignals();
  // Threshold-rule mode, every round, under the document lock: decides each
  // rule of `table` whose signal is numeric in the document and reports its
  // state to the host. `upper`: the rules raise above their limit.
  void CheckSignalThresholdMap(ThresholdMap& table, bool upper);
  // Reports `value` under `signal_id` when its report setting says it is due
  // and records it as the last report. The setting is kept under `signal_id`;
  // when there is none yet it starts as a copy of the one under
  // `setting_source_id`. Returns whether it reported.
  bool CheckAOReport(const std::string& setting_source_id, const std::string& signal_id,
                     float value);
  // Logs, once per entry and reason, that an aiSignalIdMap_ entry was skipped.
  void ReportSkippedSignal(const std::string& key, const std::string& why);

  // The low seven bytes of the packed time, least significant first, become
  // the record's update_time.
  void StampUpdateTime() {
    const std::uint64_t packed = get_ttime(this->dataTime_);
    static_assert(sizeof data_.update_time == 7, "update_time holds seven bytes");
    for (int i = 0; i < 7; ++i)
      data_.update_time[i] = static_cast<unsigned char>(packed >> (8 * i));
  }

  // The poll cycle overwrites data_ block by block with the next round while
  // the host may ask for the document on its own thread, so the document is
  // rendered from this copy, which always holds one whole completed round.
  void KeepLastRound() {
    std::lock_guard<std::mutex> lock(lastRoundMutex_);
    lastRound_.record = data_;
    lastRound_.time = this->dataTime_;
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
  // Guards lastRound_. Taken alone or inside docMutex_, never the other way
  // round, and never held while calling out.
  mutable std::mutex lastRoundMutex_;
  CompletedRound lastRound_;  // time not-a-date-time: no round completed yet
  std::map<std::string, std::pair<std::string, std::string>> aiSignalIdMap_;
  std::set<std::string> skippedSignals_;  // entries already logged as skipped
};

#include "framework/uni_data_device_config-inl.h"
