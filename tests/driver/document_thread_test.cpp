// Exports on the host's thread while rounds complete on the poll thread: each
// exported document shows one whole completed round. Run it in the
// ThreadSanitizer build too; it must report no race.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/alarm_table.h"
#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

constexpr int kRounds = 150;
constexpr char kMissingMember[] = "未渲染的信号";
const boost::posix_time::ptime kFirstRoundTime =
    boost::posix_time::time_from_string("2024-05-06 07:00:00");

// Round k serves k in every register and k % 2 in every bit, and completes k
// seconds after kFirstRoundTime.
void ServeRound(HostFixture& fixture, SPModbus& device, int k) {
  fixture.unit.register_value = [k](int) { return static_cast<std::uint16_t>(k); };
  fixture.unit.bit_value = [k](int) { return k % 2 == 1; };
  fixture.host->local_time = kFirstRoundTime + boost::posix_time::seconds(k);
  fixture.RunRound(device);
}

// The round an update time text names, or -1.
int RoundOf(const std::string& update_time) {
  int minute = -1;
  int second = -1;
  if (std::sscanf(update_time.c_str(), "2024-5-6 7:%d:%d", &minute, &second) != 2) return -1;
  return minute * 60 + second;
}

// Why `doc` does not show round `k` throughout, or an empty text. One member
// comes from each block whose values stay in the document (cabinet 1's
// registers are all overwritten by cabinet 2's).
std::string Mismatch(const Json::Value& doc, int k) {
  const Json::Value value(static_cast<double>(k));
  const char* const run_text = k % 2 == 1 ? "开机" : "关机";
  const char* const fault_text = k % 2 == 1 ? "故障" : "正常";
  const struct {
    const char* key;
    Json::Value expected;
  } members[] = {
      {"来电自启动延时", value},             // holding registers 3501-3517
      {"开/关状态", run_text},               // bits 8001-8081
      {"机组累计运行时间", value},           // holding registers 8001-8087
      {"系统1-排气高压告警", fault_text},    // bits 8101-8136
      {"系统2-排气高压告警", fault_text},    // bits 8141-8176
      {"EEV1开度", value},                   // holding registers 8141-8180
      {"泵柜1-氟泵高扬程告警", fault_text},  // bits 8601-8632
      {"泵柜2-氟泵高扬程告警", fault_text},  // bits 8633-8664
      {"氟泵目标转速", value},               // holding registers 8633-8658
  };
  for (const auto& m : members) {
    if (doc[m.key] != m.expected) return std::string(m.key) + " is " + doc[m.key].toStyledString();
  }
  // Holding registers 8101-8140: system 1's drive-fault word, bit by bit.
  int word = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const char* name = vedadud_alarms::AtPosition(84 + static_cast<std::size_t>(bit)).name;
    if (doc["AlertArray"][name].asBool()) word |= 1 << bit;
  }
  if (word != k) return "system 1 drive-fault word is " + std::to_string(word);
  return "";
}

class DocumentThreadTest : public ::testing::TestWithParam<int> {};

TEST_P(DocumentThreadTest, EveryExportShowsOneCompletedRound) {
  HostFixture fixture;
  TestVedadud device;
  device.Init(fixture.controller, 5, Json::Value(Json::objectValue));
  const int mode = GetParam();
  device.b_mode_ = mode;
  if (mode == 1) {
    // The mode-1 check after each rendering: one member the document lacks,
    // which the check adds as null, and one it holds.
    device.aiSignalIdMap_ = {{kMissingMember, {"150800310010", "未渲染的信号"}},
                             {"回风温度设定值", {"150800310010", "回风温度设定值"}}};
  }
  // Once added, a missing member is there for later rounds; so that every
  // round's check adds one while an export reads the document, each round
  // names one more that the document lacks (the map is the poll thread's).
  const auto missing_in_round = [](int k) { return kMissingMember + std::to_string(k); };
  testing::internal::CaptureStdout();

  std::atomic<int> exports{0};
  std::atomic<bool> rounds_done{false};
  std::thread poll_thread([&] {
    for (int k = 1; k <= kRounds; ++k) {
      // Each round starts only once a further export has begun, so that the
      // two overlap however fast either side runs.
      const int seen = exports.load();
      while (exports.load() == seen) std::this_thread::yield();
      if (mode == 1) {
        device.aiSignalIdMap_[missing_in_round(k)] = {"150800310010", missing_in_round(k)};
      }
      ServeRound(fixture, device, k);
    }
    rounds_done = true;
  });

  // The exports go on until after the last round whatever they find, so that
  // the poll thread is never left waiting.
  std::vector<std::string> faults;
  const auto fault = [&faults](const std::string& why) {
    if (faults.size() < 10) faults.push_back(why);
  };
  int last_round = 0;
  std::vector<char> buffer(1 << 16);
  for (bool last = false; !last;) {
    last = rounds_done.load();
    ++exports;
    int length = 0;
    const int result = device.DeviceIoControl(801, nullptr, 0, buffer.data(),
                                              static_cast<int>(buffer.size()), length);
    Json::Value doc;
    Json::Reader reader;
    if (result != 0 || !reader.parse(buffer.data(), buffer.data() + length, doc)) {
      fault("801 returned " + std::to_string(result) + " with no document");
    } else if (doc.isNull()) {
      if (last_round != 0) fault("null after round " + std::to_string(last_round));
    } else {
      const int k = RoundOf(doc["更新时间"].asString());
      if (k < last_round || k < 1 || k > kRounds) {
        fault("round " + std::to_string(k) + " after " + std::to_string(last_round));
      } else if (std::string why = Mismatch(doc, k); !why.empty()) {
        fault("round " + std::to_string(k) + ": " + why);
      } else if (mode == 1 && k > 1 &&
                 !(doc.isMember(kMissingMember) && doc[kMissingMember].isNull())) {
        fault("round " + std::to_string(k) + ": no null member " + kMissingMember);
      } else if (mode == 1 && k > 1 &&
                 !(doc.isMember(missing_in_round(k - 1)) &&
                   doc[missing_in_round(k - 1)].isNull())) {
        // Added by the check of the round before, under the document lock.
        fault("round " + std::to_string(k) + ": no null member " + missing_in_round(k - 1));
      }
      last_round = k;
    }
  }
  poll_thread.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(last_round, kRounds) << "the export after the last round shows it";
  if (mode == 1) {
    // Every round checked the member it holds, and only that one.
    const std::vector<HostCall> checks = fixture.host->CallsNamed("CheckThreshold");
    ASSERT_EQ(checks.size(), static_cast<std::size_t>(kRounds));
    for (int k = 1; k <= kRounds; ++k) {
      EXPECT_EQ(checks[k - 1].args[0].asString(), "150600311010");
      EXPECT_FLOAT_EQ(checks[k - 1].args[2].asFloat(), static_cast<float>(k) / 10.0f) << k;
    }
  }
}

// Mode 1 renders at each completion on the poll thread as well and then, under
// the document lock, checks the members its signal map names; in mode 2 only
// the exports render, while the next round is being polled.
INSTANTIATE_TEST_SUITE_P(Modes, DocumentThreadTest, ::testing::Values(1, 2));

}  // namespace
