// Commands 801 and 803: the data document as text and by address.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

constexpr int kText = 801;
constexpr int kAddress = 803;

class DocumentExportTest : public ::testing::Test {
 protected:
  void SetUp() override { device.Init(fixture.controller, 3, Json::Value(Json::objectValue)); }

  void RoundServing(std::uint16_t value) {
    fixture.unit.register_value = [value](int) { return value; };
    testing::internal::CaptureStdout();
    fixture.RunRound(device);
    testing::internal::GetCapturedStdout();
    fixture.host->local_time += boost::posix_time::seconds(1);
  }

  // Runs command `code` with a buffer of `capacity` bytes filled with '#';
  // what it writes to standard output goes to log.
  int Export(int code, int capacity, std::vector<char>& out, int& length) {
    out.assign(static_cast<std::size_t>(std::max(capacity, 0)) + 16, '#');
    length = -7;
    testing::internal::CaptureStdout();
    const int result = device.DeviceIoControl(code, nullptr, 0, out.data(), capacity, length);
    log += testing::internal::GetCapturedStdout();
    return result;
  }

  HostFixture fixture;
  TestVedadud device;
  std::string log;
};

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

TEST_F(DocumentExportTest, TextNeedsItsWholeLengthAndIsOneCompactLine) {
  RoundServing(231);
  std::vector<char> out;
  int length = 0;
  ASSERT_EQ(Export(kText, 0, out, length), -1);
  const int needed = length;
  ASSERT_GT(needed, 0);
  EXPECT_EQ(out[0], '#');

  EXPECT_EQ(Export(kText, needed - 1, out, length), -1);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '#'));
  EXPECT_EQ(Export(kText, -1, out, length), -1);
  EXPECT_EQ(length, needed);

  ASSERT_EQ(Export(kText, needed, out, length), 0);
  EXPECT_EQ(length, needed);
  const std::string text(out.data(), static_cast<std::size_t>(needed));
  EXPECT_EQ(out[needed], '#');  // no terminating zero
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Compact: the one blank is the one inside the update time.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);
  const Json::Value doc = Parse(text);
  EXPECT_EQ(doc, device.doc_);
  EXPECT_EQ(doc.size(), 240u);
  EXPECT_EQ(doc["回风温度设定值"], 23.100000381469727);
  // Reals keep every digit of their double.
  EXPECT_NE(text.find(":23.100000381469727,"), std::string::npos);

  EXPECT_EQ(Occurrences(log, "vedadud::DeviceIoControl 801\n"), 4);
}

TEST_F(DocumentExportTest, TextBeforeAnyRoundIsNull) {
  std::vector<char> out;
  int length = 0;
  ASSERT_EQ(Export(kText, 64, out, length), 0);
  EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(length)), "null\n");
}

TEST_F(DocumentExportTest, ExportsRenderWhenRoundsDoNot) {
  device.b_mode_ = 2;
  RoundServing(250);
  ASSERT_TRUE(device.doc_.isNull());
  std::vector<char> out;
  int length = 0;
  ASSERT_EQ(Export(kText, 1 << 16, out, length), 0);
  EXPECT_EQ(Parse(std::string(out.data(), static_cast<std::size_t>(length)))["来电自启动延时"],
            250.0);

  RoundServing(300);
  ASSERT_EQ(Export(kAddress, 8, out, length), 0);
  EXPECT_EQ(device.doc_["来电自启动延时"], 300.0);
}

TEST_F(DocumentExportTest, AddressNeedsEightBytesAndFollowsLaterRenderings) {
  RoundServing(231);
  std::vector<char> out;
  int length = 0;
  EXPECT_EQ(Export(kAddress, 4, out, length), -1);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(out[0], '#');

  ASSERT_EQ(Export(kAddress, 8, out, length), 0);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(out[8], '#');
  const Json::Value* doc = nullptr;
  std::memcpy(&doc, out.data(), sizeof doc);
  ASSERT_EQ(doc, &device.doc_);
  EXPECT_EQ((*doc)["来电自启动延时"], 231.0);

  RoundServing(180);
  EXPECT_EQ((*doc)["来电自启动延时"], 180.0);
  EXPECT_EQ((*doc)["回风温度设定值"], 18.0);
  EXPECT_EQ(Occurrences(log, "vedadud::DeviceIoControl 803\n"), 2);
}

}  // namespace
