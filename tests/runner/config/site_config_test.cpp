// Site files: what a good one gives and the line a bad one gets.
#include "runner/config/site_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace vedahost;

namespace {

// Each test gets its own new directory under /tmp, removed with everything in it afterwards, so a
// "site.json" from one test is never seen by another. The tests put their files there with Write
// and hand the returned path to the loader.
class SiteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal. The finished name is copied into folder_ only after the call has succeeded.
    char pattern[] = "/tmp/vedahost-site-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The stream is a temporary that ends with its statement, so the text is flushed and the file
  // closed before the path is returned. Writing a name again replaces the old content, which lets
  // the table of bad files use "bad.json" for each row.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string folder_;
};

TEST_F(SiteConfigTest, ReadsUnitsWithTheirTransportsAndSettings) {
  // The site file names this one without a folder and the test never changes directory, so the
  // name has to be resolved against the folder of the site file.
  Write("unit2.json", R"({"appSetting": {"b_mode": 0}})");
  const std::string site = Write("site.json", R"({"units": [
      {"data_id": 1, "tcp": "127.0.0.1:1502", "interval": 0.5},
      {"data_id": 2, "unit": 7, "name": "room 2 east", "settings": "unit2.json",
       "controls": [[206, "3510,1"]],
       "rtu": {"device": "/dev/ttyUSB0", "baud": 19200, "parity": "e"}}]})");
  std::vector<UnitConfig> units;
  // An empty string means success. These checks are ASSERTs because the lines below index units
  // and read the variants.
  ASSERT_EQ(LoadSiteConfig(site, units), "");
  ASSERT_EQ(units.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<TcpEndpoint>(units[0].transport));
  EXPECT_EQ(std::get<TcpEndpoint>(units[0].transport).host, "127.0.0.1");
  EXPECT_EQ(std::get<TcpEndpoint>(units[0].transport).port, 1502);
  // The first entry gives no "unit" and gets 1.
  EXPECT_EQ(units[0].unit, 1);
  EXPECT_DOUBLE_EQ(units[0].interval, 0.5);
  // Without "settings" a unit still holds a JSON object, not null.
  EXPECT_TRUE(units[0].settings.isObject());
  EXPECT_EQ(units[1].unit, 7);
  ASSERT_TRUE(std::holds_alternative<SerialLine>(units[1].transport));
  EXPECT_EQ(std::get<SerialLine>(units[1].transport).device, "/dev/ttyUSB0");
  EXPECT_EQ(std::get<SerialLine>(units[1].transport).baud, 19200);
  // The file says "e": the letter is stored in upper case, so later code has one form to compare
  // with.
  EXPECT_EQ(std::get<SerialLine>(units[1].transport).parity, 'E');
  EXPECT_EQ(units[1].settings["appSetting"]["b_mode"].asInt(), 0);
  // The comma belongs to the control's text: [206, "3510,1"] is one pair, not split any further.
  EXPECT_EQ(units[1].controls, (std::vector<std::pair<int, std::string>>{{206, "3510,1"}}));
  // Output lines name a unit by its "name", or by its data id.
  EXPECT_EQ(units[0].name, "");
  EXPECT_EQ(UnitLabel(units[0]), "data id 1");
  EXPECT_EQ(UnitLabel(units[1]), "room 2 east");
}

TEST_F(SiteConfigTest, PipesDevicesAndHugeFilesAreRefusedUnread) {
  const std::string pipe = folder_ + "/pipe.json";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = Write("huge.json", "");
  // truncate grows the empty file to 16777217 bytes, one over the limit, without the test writing
  // them. The same number appears in the expected reason.
  ASSERT_EQ(truncate(huge.c_str(), 16 * 1024 * 1024 + 1), 0);
  // The two characters of "{}" and 16777214 spaces make exactly 16777216 bytes. Trailing blanks
  // are valid JSON, so the size alone could get this file refused.
  const std::string at_limit = Write("limit.json", "{}" + std::string(16 * 1024 * 1024 - 2, ' '));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {pipe, "it is a named pipe, not a file"},     // would wait for a writer if opened
      {"/dev/zero", "it is a device, not a file"},  // would never end
      {huge, "it has 16777217 bytes, more than the 16 MiB a file may have"},
      {folder_, "it is a directory"},
  };
  for (const Case& c : cases) {
    Json::Value value;
    const std::string why = ReadJsonFile(c.path, "settings file", value);
    // The full message is compared here. Its words "settings file" are the second argument, so the
    // caller decides what the file is called.
    EXPECT_EQ(why, "cannot read settings file " + c.path + ": " + c.reason);
    std::vector<UnitConfig> units;
    // The same path given as the site file must fail for the same reason; only the reason is
    // searched for, as the words around it may differ.
    EXPECT_NE(LoadSiteConfig(c.path, units).find(c.reason), std::string::npos) << c.path;
  }
  // A file of exactly the limit is read.
  Json::Value value;
  // The limit is inclusive: 16777216 bytes are read, 16777217 are refused.
  EXPECT_EQ(ReadJsonFile(at_limit, "settings file", value), "");
  EXPECT_TRUE(value.isObject());
}

TEST_F(SiteConfigTest, BadSiteFilesAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    // A part of the expected message, enough to tell which check refused the file.
    const char* reason;
  };
  // An entry without "data_id" counts as data id 1, which is why two entries that both leave it
  // out are refused as a repeat. The row with the repeated name gives its second entry data id 2,
  // so that the name is the only thing repeated. Numbers are tried just outside their range, such
  // as 86401 seconds against a limit of 86400 and connection 0 against a lowest of 1.
  const Case cases[] = {
      {R"({"units": [{"data_id": 1}]})", "entry 1 of \"units\" has no transport"},
      {R"({"units": [{"data_id": 1, "tcp": "a:1", "rtu": {"device": "/dev/x"}}]})",
       "both \"tcp\" and \"rtu\""},
      {R"({"units": [{"tcp": "nohost"}]})", "\"tcp\""},
      {R"({"units": [{"tcp": "a:1"}, {"tcp": "a:2"}]})", "entry 2 of \"units\" repeats data id 1"},
      {R"({"units": [{"tcp": "a:1", "unit": 300}]})", "Modbus unit id"},
      {R"({"units": [{"rtu": {"device": "/dev/x", "parity": "X"}}]})", "parity"},
      {R"({"units": [{"tcp": "a:1", "settings": "missing.json"}]})", "cannot read settings file"},
      {R"({"units": []})", "lists no units"},
      {R"({"unit": [{"tcp": "a:1"}]})", "unknown key \"unit\" (did you mean \"units\"?)"},
      {R"({"units": [{"tcp": "a:1"}]} extra)", "is not valid JSON: Line 1, Column"},
      {R"({"units": [{"tcp": "a:1"},]})", "is not valid JSON: Line 1, Column"},
      {R"({"units": [{"tcp": "a:1", "interval": 1,}]})", "is not valid JSON: Line 1, Column"},
      {R"({"units": [{"tcp": "a:1", "controls": [[310]]}]})", "\"controls\""},
      {R"({"units": [)", "not valid JSON"},
      // Typos are refused, naming the key; the file's bounds hold.
      {R"({"units": [{"tcp": "a:1", "intervall": 1}]})",
       "has an unknown key \"intervall\" (did you mean \"interval\"?)"},
      {R"({"units": [{"tcp": "a:1"}], "setings": {}})", "unknown key \"setings\""},
      {R"({"units": [{"rtu": {"device": "/dev/x", "bauds": 9600}}]})", "unknown key \"bauds\""},
      {R"({"units": [{"rtu": {"device": "/dev/x", "baud": "9600"}}]})",
       "\"baud\" is not a whole number from 50 to 4000000"},
      {R"({"units": [{"tcp": "a:1", "interval": 86401}]})",
       "\"interval\" is not a number of seconds from 0 to 86400"},
      {R"({"units": [{"tcp": "a:1", "interval": 1e300}]})", "\"interval\""},
      {R"({"units": [{"tcp": "a:1", "data_id": -1}]})", "\"data_id\""},
      {R"({"units": [{"tcp": "a:1", "name": ""}]})", "\"name\""},
      {R"({"units": [{"tcp": "a:1", "name": "x"}, {"tcp": "a:2", "data_id": 2, "name": "x"}]})",
       "entry 2 of \"units\" repeats the name \"x\""},
      {R"({"units": [{"tcp": "a:1", "rtu_tcp": "a:1"}]})", "both \"tcp\" and \"rtu_tcp\""},
      {R"({"units": [{"rtu_tcp": "nohost"}]})", "\"rtu_tcp\": 'nohost' is not HOST:PORT"},
      {R"({"units": [{"rtu": {"device": "/dev/x"}, "connection": 2}]})",
       "\"connection\" applies to \"tcp\" and \"rtu_tcp\" units only"},
      {R"({"units": [{"tcp": "a:1", "connection": 0}]})",
       "\"connection\" is not a whole number from 1 to 16"},
  };
  for (const Case& c : cases) {
    std::vector<UnitConfig> units;
    const std::string why = LoadSiteConfig(Write("bad.json", c.text), units);
    // A search, not a comparison, keeps the rows free of the temporary path, which differs from
    // run to run. A file wrongly accepted gives "", in which no reason is found, so it fails here
    // too.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
  }
  std::vector<UnitConfig> units;
  // A file that does not exist is reported as the site file, not as a settings file.
  EXPECT_NE(LoadSiteConfig(folder_ + "/none.json", units).find("cannot read site file"),
            std::string::npos);
}

// Units behind one gateway: RTU frames on TCP, a connection number, and a
// serial line whose rate is left to the device.
TEST_F(SiteConfigTest, ReadsGatewayUnitsAndLeavesAnUnsetRateToTheDevice) {
  const std::string site = Write("site.json", R"({"units": [
      {"data_id": 1, "unit": 1, "rtu_tcp": "10.0.0.9:4001"},
      {"data_id": 2, "unit": 2, "tcp": "10.0.0.9:502", "connection": 3},
      {"data_id": 3, "rtu": {"device": "/dev/ttyUSB0"}}]})");
  std::vector<UnitConfig> units;
  ASSERT_EQ(LoadSiteConfig(site, units), "");
  ASSERT_EQ(units.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<RtuOverTcp>(units[0].transport));
  EXPECT_EQ(std::get<RtuOverTcp>(units[0].transport).gateway.port, 4001);
  // No "connection" in the entry means connection 1.
  EXPECT_EQ(std::get<RtuOverTcp>(units[0].transport).gateway.connection, 1);
  // The description leaves out the connection number, unlike the port keys below, which end in
  // "#1".
  EXPECT_EQ(Describe(units[0].transport), "rtu-tcp://10.0.0.9:4001");
  ASSERT_TRUE(std::holds_alternative<TcpEndpoint>(units[1].transport));
  EXPECT_EQ(std::get<TcpEndpoint>(units[1].transport).connection, 3);
  // "rtu" without "baud", as --rtu without --baud: the device's own rate (0).
  ASSERT_TRUE(std::holds_alternative<SerialLine>(units[2].transport));
  EXPECT_EQ(std::get<SerialLine>(units[2].transport).baud, 0);
}

// Which units share a port thread and its link.
TEST(PortKeys, UnitsAtOneAddressAndConnectionShareOnePort) {
  // a2 differs from a only in its connection number and b only in its host, so each case changes
  // one part of the address.
  const TcpEndpoint a{"10.0.0.9", 502, 1};
  const TcpEndpoint a2{"10.0.0.9", 502, 2};
  const TcpEndpoint b{"10.0.0.10", 502, 1};
  const TcpEndpoint v6{"::1", 502, 1};
  const SerialLine line{"/dev/ttyUSB0", 9600, 'N', 8, 1};
  struct Case {
    const char* what;
    std::vector<Transport> transports;
    // keys[i] belongs to transports[i]. An empty optional means that the unit shares its port with
    // no other.
    std::vector<std::optional<std::string>> keys;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"a lone TCP unit has a port of its own", {a}, {none}},
      {"two TCP units at one address share it",
       {a, a, b},
       {"tcp://10.0.0.9:502#1", "tcp://10.0.0.9:502#1", none}},
      {"another connection number, another port", {a, a2}, {none, none}},
      {"RTU over TCP always shares: the line behind is one",
       {RtuOverTcp{a}, RtuOverTcp{a2}},
       {"rtu-tcp://10.0.0.9:502#1", "rtu-tcp://10.0.0.9:502#2"}},
      {"a TCP unit and an RTU-over-TCP one are not one port",
       {a, RtuOverTcp{a}},
       {none, "rtu-tcp://10.0.0.9:502#1"}},
      {"IPv6 in brackets", {v6, v6}, {"tcp://[::1]:502#1", "tcp://[::1]:502#1"}},
      {"a serial line", {line, line}, {"rtu:///dev/ttyUSB0", "rtu:///dev/ttyUSB0"}},
  };
  // The whole list goes in at once, since whether a TCP unit has a key depends on the other units.
  for (const Case& c : cases) EXPECT_EQ(PortKeys(c.transports), c.keys) << c.what;
}

}  // namespace
