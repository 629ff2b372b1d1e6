// Site files: what a good one gives and the line a bad one gets.
#include "runner/site_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class SiteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vedahost-site-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the caller passes the path to the loader.
    std::ofstream(path) << text;
    return path;
  }

  std::string folder_;
};

TEST_F(SiteConfigTest, ReadsUnitsWithTheirTransportsAndSettings) {
  Write("unit2.json", R"({"appSetting": {"b_mode": 0}})");
  // The second entry names unit2.json without a folder, so the loader has to find it next to the
  // site file.
  const std::string site = Write("site.json", R"({"units": [
      {"data_id": 1, "tcp": "127.0.0.1:1502", "interval": 0.5},
      {"data_id": 2, "unit": 7, "settings": "unit2.json", "controls": [[206, "3510,1"]],
       "rtu": {"device": "/dev/ttyUSB0", "baud": 19200, "parity": "e"}}]})");
  std::vector<UnitConfig> units;
  ASSERT_EQ(LoadSiteConfig(site, units), "");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(*units[0].tcp, "127.0.0.1:1502");
  EXPECT_EQ(units[0].unit, 1);
  EXPECT_DOUBLE_EQ(units[0].interval, 0.5);
  EXPECT_TRUE(units[0].settings.isObject());
  EXPECT_EQ(units[1].unit, 7);
  EXPECT_EQ(units[1].rtu->device, "/dev/ttyUSB0");
  EXPECT_EQ(units[1].rtu->baud, 19200);
  // The file gives "e"; the loader hands on the upper-case letter.
  EXPECT_EQ(units[1].rtu->parity, 'E');
  EXPECT_EQ(units[1].settings["appSetting"]["b_mode"].asInt(), 0);
  EXPECT_EQ(units[1].controls, (std::vector<std::pair<int, std::string>>{{206, "3510,1"}}));
}

TEST_F(SiteConfigTest, BadSiteFilesAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason is only a fragment of the expected line. The row with two units leaves out both
  // data ids: its reason shows that both then count as 1, and that "unit 2" means the entry's
  // position in the list.
  const Case cases[] = {
      {R"({"units": [{"data_id": 1}]})", "unit 1 has no transport"},
      {R"({"units": [{"data_id": 1, "tcp": "a:1", "rtu": {"device": "/dev/x"}}]})",
       "both \"tcp\" and \"rtu\""},
      {R"({"units": [{"tcp": "nohost"}]})", "\"tcp\""},
      {R"({"units": [{"tcp": "a:1"}, {"tcp": "a:2"}]})", "unit 2 repeats data id 1"},
      {R"({"units": [{"tcp": "a:1", "unit": 300}]})", "Modbus unit id"},
      {R"({"units": [{"rtu": {"device": "/dev/x", "parity": "X"}}]})", "parity"},
      {R"({"units": [{"tcp": "a:1", "settings": "missing.json"}]})", "cannot read settings file"},
      {R"({"units": []})", "no \"units\""},
      {R"({"units": [{"tcp": "a:1", "controls": [[310]]}]})", "\"controls\""},
      {R"({"units": [)", "not valid JSON"},
  };
  for (const Case& c : cases) {
    std::vector<UnitConfig> units;
    const std::string why = LoadSiteConfig(Write("bad.json", c.text), units);
    // EXPECT keeps the loop going where ASSERT would end it, so one run reports each row that
    // fails, with its text and the line it got.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
  }
  std::vector<UnitConfig> units;
  EXPECT_NE(LoadSiteConfig(folder_ + "/none.json", units).find("cannot read site file"),
            std::string::npos);
}

}  // namespace
