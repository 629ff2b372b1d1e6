// The value query: a message that tells the age of the data.
#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

// Turns the outcome of a query into text. Only out_of_range is caught, so a different exception,
// such as the runtime_error of a failing clock, passes through to the test.
std::string Message(const vedadud& device) {
  try {
    device.Get_Value(0, "回风温度设定值");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "returned";
}

class ValueQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 1, Json::Value(Json::objectValue)); }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(ValueQueryTest, BeforeAnyDataIsNotReady) {
  EXPECT_EQ(Message(device), "数据未就绪");
  // Whether data is ready is decided before the arguments matter, so another id and name end the
  // same way.
  EXPECT_THROW(device.Get_Value(99, ""), std::out_of_range);
}

TEST_F(ValueQueryTest, AgeDecidesBetweenCurrentAndTimedOut) {
  // The fake clock stands still until it is set, so this is also the time RoundDone stamps.
  const boost::posix_time::ptime done = fixture.host->local_time;
  device.RoundDone();
  struct Case {
    long seconds_later;
    const char* message;
  };
  // The limit is inclusive: an age of 60 seconds is still current, 61 is not. A clock set back an
  // hour gives a negative age, which counts as current.
  for (const Case& c : {Case{0, "不支持变量"}, Case{60, "不支持变量"}, Case{61, "数据已超时"},
                        Case{3600, "数据已超时"}, Case{-3600, "不支持变量"}}) {
    fixture.host->local_time = done + boost::posix_time::seconds(c.seconds_later);
    EXPECT_EQ(Message(device), c.message) << c.seconds_later;
  }
}

TEST_F(ValueQueryTest, UnitThatStopsAnsweringTimesOutAfterSixtyOneSeconds) {
  EXPECT_EQ(fixture.RunRound(device), 11);
  const boost::posix_time::ptime done = fixture.host->local_time;
  // Later rounds get no reply: the host abandons each after its first request.
  for (int second = 1; second <= 61; ++second) {
    fixture.host->local_time = done + boost::posix_time::seconds(second);
    device.RefreshStatus();
    // Neither a failed request nor the Reset after it renews the time stamp, so the age keeps
    // growing from the last completed round.
    device.on_error();
    device.Reset();
    EXPECT_EQ(Message(device), second <= 60 ? "不支持变量" : "数据已超时") << second;
  }
}

TEST_F(ValueQueryTest, SpecialTimeStamps) {
  // Set by hand, because otherwise the not-ready answer would come before the time stamp is looked
  // at.
  device.dataReady_ = true;
  device.dataTime_ = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  EXPECT_EQ(Message(device), "数据已超时");
  device.dataTime_ = boost::posix_time::ptime(boost::posix_time::neg_infin);
  EXPECT_EQ(Message(device), "数据已超时");
  // A stamp in the infinite future gives an infinitely negative age, which is current like any
  // other negative age.
  device.dataTime_ = boost::posix_time::ptime(boost::posix_time::pos_infin);
  EXPECT_EQ(Message(device), "不支持变量");
}

TEST_F(ValueQueryTest, CachedRecordIsCurrentBecauseLoadingStampsIt) {
  // The clock is moved on first, so the record passes as current only if loading stamps it with
  // the new time.
  fixture.host->local_time += boost::posix_time::hours(5);
  std::vector<unsigned char> image(700, 0);
  ASSERT_EQ(device.LoadFromCache(image.data(), 700), 1);
  EXPECT_EQ(Message(device), "不支持变量");
}

TEST_F(ValueQueryTest, LocalTimeFailureIsThrownInsteadOfAMessage) {
  device.RoundDone();
  fixture.host->local_time_fails = true;
  EXPECT_THROW(device.Get_Value(0, ""), std::runtime_error);
}

}  // namespace
