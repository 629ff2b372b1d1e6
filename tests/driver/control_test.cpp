// Control commands: what each writes to the unit, what it returns, and the
// write status it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/fake_host.h"
#include "tests/support/test_device.h"

namespace {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device.Init(fixture.controller, 1, Json::Value(Json::objectValue));
    fixture.host->io_control_result = 77;  // the framework's own answer
  }

  int Command(int code, const std::string& text) {
    int length = -5;
    char out[16];
    return device.DeviceIoControl(code, text.data(), static_cast<int>(text.size()), out, sizeof out,
                                  length);
  }
  int Words(int code, std::vector<std::uint16_t> words, int extra_bytes = 0) {
    std::vector<unsigned char> in(words.size() * 2 + extra_bytes, 0xAB);
    std::memcpy(in.data(), words.data(), words.size() * 2);
    int length = -5;
    return device.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, length);
  }
  int Status() {
    int status = 0;
    int length = 0;
    device.DeviceIoControl(0, nullptr, 0, &status, sizeof status, length);
    return status;
  }
  std::vector<ModbusRequest> Writes() const {
    std::vector<ModbusRequest> writes;
    for (const ModbusRequest& r : fixture.host->requests) {
      if (r.IsWrite()) writes.push_back(r);
    }
    return writes;
  }
  // The unit's reply to the last write, as the framework delivers it.
  void Acknowledge() {
    ASSERT_TRUE(fixture.host->pending.has_value());
    fixture.Serve(device, 1);
  }

  HostFixture fixture;
  TestVedadud device;
};

TEST_F(ControlTest, SetPointWritesTenthsInOneMultipleWrite) {
  testing::internal::CaptureStdout();
  const int result = Command(310, R"({"signal_id":"150800310010","SetValue":24.5})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vedadud::DeviceIoControl 310\n");
  EXPECT_EQ(result, 77);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].function, modbus_pdu::kWriteRegisters);
  EXPECT_EQ(Writes()[0].address, 3501);
  EXPECT_EQ(Writes()[0].values, std::vector<std::uint16_t>{245});
  EXPECT_EQ(device.PollState(), 600);
  EXPECT_EQ(Status(), -1);
  EXPECT_EQ(fixture.host->CallsNamed("OpenPort").size(), 2u);
  Acknowledge();  // echoes 16 and count 1
  EXPECT_EQ(Status(), 1);
}

TEST_F(ControlTest, SetPointValuesAcceptedAndRejected) {
  struct Case {
    const char* input;
    int raw;  // -1: rejected
  };
  const Case cases[] = {
      {R"({"signal_id":"150800310010","SetValue":"24.5"})", 245},
      {R"({"signal_id":"150800310010","SetValue":18})", 180},
      {R"({"signal_id":"150800310010","SetValue":40})", 400},
      {R"({"signal_id":"150800310010","SetValue":24.49999999})", 245},  // rounded, not cut
      {R"({"signal_id":"150800340010","SetValue":10})", 100},
      {R"({"signal_id":"150800340010","SetValue":95})", 950},
      {R"({"signal_id":"150800310010","SetValue":"24.5 "})", -1},
      {R"({"signal_id":"150800310010","SetValue":""})", -1},
      {R"({"signal_id":"150800310010","SetValue":17.9})", -1},
      {R"({"signal_id":"150800310010","SetValue":40.1})", -1},
      {R"({"signal_id":"150800310010","SetValue":24.55})", -1},
      {R"({"signal_id":"150800310010","SetValue":true})", -1},
      {R"({"signal_id":"150800310010","SetValue":[24]})", -1},
      {R"({"signal_id":"150800310010","SetValue":null})", -1},
      {R"({"signal_id":"150800310010","SetValue":"nan"})", -1},
      {R"({"signal_id":"150800310010"})", -1},
      {R"({"signal_id":"150800340010","SetValue":9.9})", -1},
      {R"({"signal_id":"150800999999","SetValue":24})", -1},
      {R"({"signal_id":[1],"SetValue":24})", -1},
      {R"([1,2])", -1},
  };
  for (const Case& c : cases) {
    fixture.host->requests.clear();
    const std::size_t resets = fixture.host->CallsNamed("Reset").size();
    const int result = Command(310, c.input);
    if (c.raw < 0) {
      EXPECT_EQ(result, -1) << c.input;
      EXPECT_TRUE(Writes().empty()) << c.input;
      EXPECT_EQ(Status(), 3) << c.input;
      EXPECT_EQ(fixture.host->CallsNamed("Reset").size(), resets + 1) << c.input;
    } else {
      EXPECT_EQ(result, 77) << c.input;
      ASSERT_EQ(Writes().size(), 1u) << c.input;
      EXPECT_EQ(Writes()[0].values[0], c.raw) << c.input;
      EXPECT_EQ(Status(), -1) << c.input;
    }
  }
}

TEST_F(ControlTest, TextThatIsNotJsonOrHasNoSignalIdWritesNothing) {
  device.writeStatus_ = 1;
  EXPECT_EQ(Command(310, "{not json"), -1);
  EXPECT_EQ(Status(), -1);
  EXPECT_TRUE(fixture.host->CallsNamed("Reset").empty());
  EXPECT_EQ(Command(310, R"({"SetValue":24})"), 77);  // passed to the framework
  EXPECT_EQ(Command(310, R"({"signal_id":null})"), 77);
  EXPECT_EQ(Status(), -1);
  EXPECT_TRUE(Writes().empty());
}

// JSON text the reader cannot take (nested past any command's depth, or far
// longer than any command) is refused like text that does not parse: -1, the
// write status left at -1, no Reset and no write; never an exception.
TEST_F(ControlTest, JsonTooDeepOrTooLargeIsRefusedLikeTextThatDoesNotParse) {
  device.b_mode_ = 0;  // 320 parses its input outside mode 1
  const std::string deep_array = std::string(1001, '[') + std::string(1001, ']');
  const std::string deep_in_object =
      R"({"signal_id":"150800310010","SetValue":24.5,"x":)" + deep_array + "}";
  const std::string padded = R"({"signal_id":"150800310010","SetValue":24.5,"pad":")" +
                             std::string(10 * 1024 * 1024, ' ') + "\"}";
  struct Case {
    const char* what;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"310, an array 1,001 deep", 310, deep_array},
      {"310, a set-point with a member 1,001 deep", 310, deep_in_object},
      {"310, a set-point padded to 10 MB", 310, padded},
      {"320, an array 1,001 deep", 320, deep_array},
      {"320, an object 100 deep", 320, std::string(100, '{') + std::string(100, '}')},
  };
  for (const Case& c : cases) {
    device.writeStatus_ = 1;
    int result = 0;
    EXPECT_NO_THROW(result = Command(c.code, c.text)) << c.what;
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(Status(), -1) << c.what;
  }
  EXPECT_TRUE(fixture.host->CallsNamed("Reset").empty());
  EXPECT_TRUE(Writes().empty());
  // Nesting inside a string is text, not depth: the command still writes.
  const std::string brackets =
      R"({"signal_id":"150800310010","SetValue":24.5,"note":")" + std::string(1001, '[') + "\"}";
  EXPECT_EQ(Command(310, brackets), 77);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].values, std::vector<std::uint16_t>{245});
}

TEST_F(ControlTest, OnOffInModeOneTakesTheBareIdOtherModesJson) {
  device.b_mode_ = 1;
  EXPECT_EQ(Command(320, "140800280010"), 77);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].address, 3510);
  EXPECT_EQ(Writes()[0].values, std::vector<std::uint16_t>{1});
  EXPECT_EQ(device.PollState(), 500);
  EXPECT_EQ(Command(320, R"({"signal_id":"140800280010"})"), -1);
  EXPECT_EQ(Status(), 3);
  EXPECT_EQ(Writes().size(), 1u);

  device.b_mode_ = 0;
  EXPECT_EQ(Command(320, R"({"signal_id":"140800300010"})"), 77);
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[1].values, std::vector<std::uint16_t>{0});
  EXPECT_EQ(device.PollState(), 506);
  EXPECT_EQ(Command(320, "{140800280010"), -1);  // not JSON
  EXPECT_EQ(Status(), -1);
  EXPECT_EQ(Command(320, "140800280010"), -1);  // JSON, but a number, not an object
  EXPECT_EQ(Status(), 3);
  EXPECT_EQ(Command(320, R"({"other":1})"), -1);  // empty id: no such command
  EXPECT_EQ(Status(), 3);
}

TEST_F(ControlTest, RawWrites) {
  EXPECT_EQ(Words(206, {3510, 0}), 0);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].function, modbus_pdu::kWriteRegister);
  EXPECT_EQ(Writes()[0].values, std::vector<std::uint16_t>{0});
  EXPECT_EQ(device.PollState(), 206);
  Acknowledge();  // echoes the value 0
  EXPECT_EQ(Status(), 1);

  EXPECT_EQ(Words(210, {3501, 250, 600}, 1), 0);  // the odd byte is ignored
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Writes()[1].address, 3501);
  EXPECT_EQ(Writes()[1].values, (std::vector<std::uint16_t>{250, 600}));
  EXPECT_EQ(device.expectedEcho_, 2);
  Acknowledge();
  EXPECT_EQ(Status(), 1);
}

TEST_F(ControlTest, StatusQueryWritesTheStatusWhenItFitsAndAlwaysAsksTheFramework) {
  device.writeStatus_ = 3;
  char small[2] = {9, 9};
  int length = -5;
  EXPECT_EQ(device.DeviceIoControl(5000, nullptr, 0, small, sizeof small, length), 77);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(small[0], 9);
  int status = 0;
  EXPECT_EQ(device.DeviceIoControl(5000, nullptr, 0, &status, -4, length), 77);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(device.DeviceIoControl(5000, nullptr, 0, &status, sizeof status, length), 77);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(fixture.host->CallsNamed("DeviceIoControl").size(), 3u);
}

TEST_F(ControlTest, InputThatCannotBeReadIsRefusedWithoutAWrite) {
  unsigned char bytes[300] = {};
  int length = 0;
  struct Case {
    const char* what;
    int code;
    const void* in;
    int in_length;
  };
  const Case cases[] = {
      {"206 with 3 bytes", 206, bytes, 3},
      {"210 with 2 bytes", 210, bytes, 2},
      {"206 with no buffer", 206, nullptr, 4},
      {"206 with a negative length", 206, bytes, -4},
      {"210 with 124 registers", 210, bytes, 2 * 125},
      {"310 with no buffer", 310, nullptr, 10},
      {"320 with a negative length", 320, bytes, -1},
  };
  for (const Case& c : cases) {
    device.writeStatus_ = 1;
    const int state = device.PollState();
    EXPECT_EQ(device.DeviceIoControl(c.code, c.in, c.in_length, nullptr, 0, length), -1) << c.what;
    EXPECT_EQ(device.writeStatus_, 3) << c.what;
    EXPECT_EQ(device.PollState(), state) << c.what;
  }
  EXPECT_TRUE(fixture.host->requests.empty());
  // 123 registers is the most one write carries.
  EXPECT_EQ(device.DeviceIoControl(210, bytes, 2 * 124, nullptr, 0, length), 0);
  ASSERT_EQ(fixture.host->requests.size(), 1u);
  EXPECT_EQ(fixture.host->requests[0].count, 123);
}

TEST_F(ControlTest, CommandInterruptsTheRoundInProgress) {
  device.RefreshStatus();
  fixture.Serve(device, 3);
  EXPECT_EQ(device.PollState(), 14);
  EXPECT_EQ(Words(206, {3510, 1}), 0);
  Acknowledge();
  EXPECT_EQ(Status(), 1);
  EXPECT_TRUE(fixture.host->CallsNamed("SendSP").empty());
  EXPECT_EQ(fixture.RunRound(device), 11);  // the next round starts afresh
  EXPECT_EQ(fixture.host->CallsNamed("SendSP").size(), 1u);
}

// Random codes, lengths, capacities and bytes: every call returns, and
// nothing is read or written outside the buffers (the sanitizer builds check).
TEST_F(ControlTest, RandomInputIsHandledSafely) {
  std::mt19937 random(12345);
  const int codes[] = {206, 210, 310, 320, 0, 5000, -1};
  for (int i = 0; i < 5000; ++i) {
    const int code = codes[random() % (sizeof codes / sizeof codes[0])];
    std::vector<unsigned char> in(random() % 300);
    for (unsigned char& b : in) b = static_cast<unsigned char>(random());
    if (code == 310 && random() % 2 == 0) {
      const std::string text = R"({"signal_id":"150800310010","SetValue":)" +
                               std::to_string(random() % 500 / 10.0) + "}";
      in.assign(text.begin(), text.end());
    }
    const int in_length =
        random() % 8 == 0 ? -static_cast<int>(random() % 10) : static_cast<int>(in.size());
    std::vector<unsigned char> out(random() % 12);
    const int capacity = static_cast<int>(out.size());
    int out_length = 0;
    device.DeviceIoControl(code, in.empty() ? nullptr : in.data(), in.empty() ? 0 : in_length,
                           out.empty() ? nullptr : out.data(), capacity, out_length);
    EXPECT_LE(out_length, std::max(capacity, 0));
    fixture.host->pending.reset();
  }
}

}  // namespace
