// Round completion and the data cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

class RoundDoneTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 7, Json::Value(Json::objectValue)); }

  FakeHost& host() { return *fixture.host; }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(RoundDoneTest, RunsItsStepsInOrder) {
  // In mode 0 every alarm is reported under the fixed id; here only the order
  // of the framework calls around them matters.
  device.b_mode_ = 0;
  host().local_time = boost::posix_time::time_from_string("2024-01-02 03:04:05");
  host().calls.clear();
  testing::internal::CaptureStdout();
  device.RoundDone();
  const std::string out = testing::internal::GetCapturedStdout();

  std::vector<std::string> names = host().CallNames();
  // Alarm reports sit between Reset and the batch check; their content is the
  // alarm evaluation's business.
  names.erase(std::remove(names.begin(), names.end(), "CheckThresholdBool"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SendSP", "Reset", "DoBatchCheckThreshold",
                                             "SaveDeviceHistory"}));
  const std::vector<std::string> all = host().CallNames();
  const auto reset = std::find(all.begin(), all.end(), "Reset");
  const auto batch = std::find(all.begin(), all.end(), "DoBatchCheckThreshold");
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (*it == "CheckThresholdBool") {
      EXPECT_TRUE(it > reset && it < batch);
    }
  }

  const HostCall send = host().CallsNamed("SendSP").at(0);
  EXPECT_EQ(send.args[0].asInt(), 5156);
  EXPECT_EQ(send.args[1].asUInt64(), 700u);
  EXPECT_FALSE(send.args[2].asBool());
  EXPECT_EQ(host().CallsNamed("SaveDeviceHistory").at(0).args[0].asUInt64(), 700u);
  EXPECT_NE(out.find("rvSize is 0\n"), std::string::npos);

  EXPECT_TRUE(device.DataReady());
  EXPECT_EQ(device.DataTime(), host().local_time);
  // update_time: year 2024 little-endian, then month, day, hour, minute, second.
  const std::vector<unsigned char>& sent = host().records_sent.at(0);
  const unsigned char stamp[7] = {0xE8, 0x07, 1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(sent.data() + 693, stamp, 7));
  EXPECT_EQ(sent, host().records_saved.at(0));
  EXPECT_EQ(device.alarmSeq_, 148);  // numbered from 1 for this round
}

TEST_F(RoundDoneTest, StampsTheCurrentTimeEveryRound) {
  host().local_time = boost::posix_time::time_from_string("2026-12-31 23:59:58");
  device.RoundDone();
  host().local_time = boost::posix_time::time_from_string("2027-01-01 00:00:01");
  device.RoundDone();
  const unsigned char second[7] = {0xEB, 0x07, 1, 1, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(host().records_sent.at(1).data() + 693, second, 7));
  EXPECT_EQ(device.DataTime(), host().local_time);
}

TEST_F(RoundDoneTest, LocalTimeFailureLeavesAfterMarkingReadyAndSendsNothing) {
  host().local_time_fails = true;
  EXPECT_THROW(device.RoundDone(), std::runtime_error);
  EXPECT_TRUE(device.DataReady());
  EXPECT_TRUE(host().calls.empty());
}

TEST_F(RoundDoneTest, LoadFromCacheTakesExactlyOneRecord) {
  std::vector<unsigned char> image(700);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  host().calls.clear();

  for (int length : {699, 701, 0}) {
    EXPECT_EQ(device.LoadFromCache(image.data(), length), 0) << length;
  }
  EXPECT_TRUE(host().calls.empty());
  EXPECT_FALSE(device.DataReady());

  const std::string as_text(image.begin(), image.end());
  EXPECT_EQ(device.LoadFromCache(as_text), 1);
  ASSERT_EQ(host().records_sent.size(), 1u);
  const std::vector<unsigned char>& sent = host().records_sent[0];
  // The image's own data id and blocks replace the device's; the time stamp is new.
  EXPECT_EQ(0, std::memcmp(sent.data(), image.data(), 693));
  const unsigned char stamp[7] = {0xE8, 0x07, 1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(sent.data() + 693, stamp, 7));
  EXPECT_TRUE(device.DataReady());
}

TEST_F(RoundDoneTest, BatchResultIsOrredIntoTheBatchAlarmFlag) {
  // The flag is cleared at the start of the alarm evaluation, so a flag left
  // from an earlier round does not survive a round whose batch reports false.
  for (const bool batch : {true, false, true}) {
    device.batchAlarm_ = 1;
    host().batch_result = batch;
    host().calls.clear();
    device.RoundDone();
    EXPECT_EQ(host().CallsNamed("DoBatchCheckThreshold").size(), 1u);
    EXPECT_EQ(device.batchAlarm_, batch ? 1 : 0) << "batch result " << batch;
  }
}

TEST_F(RoundDoneTest, InitSettingCopiesTheDataIdIntoAnOtherwiseZeroRecord) {
  std::uint32_t id;
  std::memcpy(&id, device.RecordBytes(), 4);
  EXPECT_EQ(id, 7u);
  for (int i = 4; i < 700; ++i) ASSERT_EQ(device.RecordBytes()[i], 0) << i;
  EXPECT_EQ(device.DeviceType(), "vedadud");
  EXPECT_EQ(device.BaudRate(), 9600);
  EXPECT_TRUE(device.UseControllerDb());
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_EQ(device.writeStatus_, -1);
  EXPECT_EQ(device.expectedEcho_, -1);
  EXPECT_TRUE(device.doc_.isNull());
}

}  // namespace
