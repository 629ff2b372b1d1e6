// The MQTT publisher's parts that need no broker: payloads, commands, the
// broker URL and settings, the password file and the outbox on a real file.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_outbox.h"
#include "runner/outputs/mqtt/mqtt_payloads.h"

namespace {

// Checks the text going out to the broker and the text coming in, then the settings and the stored
// queue of messages. Payloads are built as strings and parsed back here, so most comparisons do
// not depend on key order or spacing. Commands, URLs and settings go from text into structs, and a
// non-empty return is the reason for a refusal. The outbox tests add messages, read them with
// After, which leaves them in place, and delete them by id with Remove. Bad JSON given to this
// helper fails the test but does not stop it.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

TEST(MqttPayloads, EscapesBecomeUtf8WhereJsonAllowsIt) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {R"({"a":1.5})", R"({"a":1.5})"},
      {R"({"\u7535\u6e90":"\u6b63\u5e38"})", "{\"电源\":\"正常\"}"},
      {R"("\u00e9")", "\"é\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},           // a surrogate pair: one character
      {R"("\u0022\u005c\u001f")", R"("\u0022\u005c\u001f")"},  // must stay escaped
      {R"("\\u0041")", R"("\\u0041")"},                        // an escaped backslash, then text
      {R"("\ud83d!")", R"("\ud83d!")"},                        // a lone surrogate has no UTF-8 form
      {R"("\ude00")", R"("\ude00")"},
      {R"("\u12")", R"("\u12")"},  // too short: left alone
      {R"("a\n\"b")", R"("a\n\"b")"},
  };
  for (const auto& c : kCases) {
    const std::string out = UnescapeJsonToUtf8(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Where the reader takes the input, it sees the same value in the output.
    Json::Value in_value, out_value;
    Json::Reader reader;
    if (reader.parse(c.in, in_value)) {
      ASSERT_TRUE(reader.parse(out, out_value)) << out;
      EXPECT_EQ(out_value, in_value) << c.in;
    }
  }
}

TEST(MqttPayloads, DocumentMessageCarriesTheExportedDocument) {
  UnitView unit;
  unit.data_id = 7;
  unit.name = "机房 A";
  unit.completed_at = 1700000000;
  const std::string text = R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.4,"x":[1,2]})";
  unit.document_text = std::make_shared<const std::string>(text);
  const std::string payload = DocumentPayload(unit);
  // Searched for in the raw payload, because parsing would decode the escapes and hide whether
  // they had been converted.
  EXPECT_NE(payload.find("回风平均温度"), std::string::npos);
  const Json::Value message = Parse(payload);
  EXPECT_EQ(message["data_id"].asUInt(), 7u);
  EXPECT_EQ(message["name"].asString(), "机房 A");
  EXPECT_EQ(message["completed_at"].asInt64(), 1700000000);
  // The document has to be nested as a JSON value. Had it been put in as a quoted string, this
  // comparison would fail.
  EXPECT_EQ(message["document"], Parse(text));
}

TEST(MqttPayloads, AlarmEventsAndTheActiveList) {
  MqttAlarm alarm;
  alarm.data_id = 2;
  alarm.alarm_id = "05024";
  alarm.name = "电源缺相告警";
  alarm.active = true;
  // One day in seconds after the start of 1970, which gives the second of January at midnight UTC.
  alarm.at = 86400;
  const Json::Value event = Parse(AlarmEventPayload(alarm));
  EXPECT_EQ(event["event"].asString(), "raised");
  EXPECT_EQ(event["name"].asString(), "电源缺相告警");
  EXPECT_EQ(event["time"].asString(), "1970-01-02T00:00:00Z");
  alarm.active = false;
  EXPECT_EQ(Parse(AlarmEventPayload(alarm))["event"].asString(), "cleared");
  // Both alarms are marked inactive by now and are still listed, so the function does not filter.
  // The caller has to pass it the active ones.
  const Json::Value list = Parse(ActiveAlarmsPayload({alarm, alarm}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].isMember("event"));
  // No alarms gives an empty array and not null, so a reader of the message can treat it as a list
  // in either case.
  EXPECT_EQ(Parse(ActiveAlarmsPayload({})), Json::Value(Json::arrayValue));
}

// A payload is either a JSON object or a line of code, space and input. An object given as input
// is written out again with its keys sorted, which puts SetValue before signal_id, and an array
// becomes its numbers joined by commas. In the line form the input keeps its own text and key
// order, and the trailing newline is dropped.
TEST(MqttCommands, FormsThatAreCommands) {
  const struct {
    std::string payload;
    int code;
    std::string input;
  } kCases[] = {
      {R"({"code":310,"input":{"signal_id":"150800310010","SetValue":24.5}})", 310,
       R"({"SetValue":24.5,"signal_id":"150800310010"})"},
      {R"({"code":320,"input":"140800280010"})", 320, "140800280010"},
      {R"({"code":206,"input":[3510,1]})", 206, "3510,1"},
      {"206 3510,1\n", 206, "3510,1"},
      {R"(310 {"signal_id":"150800340010","SetValue":55})", 310,
       R"({"signal_id":"150800340010","SetValue":55})"},
  };
  for (const auto& c : kCases) {
    MqttCommand command;
    EXPECT_EQ(ParseMqttCommand(c.payload, command), "") << c.payload;
    EXPECT_EQ(command.code, c.code) << c.payload;
    EXPECT_EQ(command.input, c.input) << c.payload;
  }
}

TEST(MqttCommands, FormsThatAreNot) {
  // A code without input is refused in both forms, as are a code given as a string, an empty array
  // and a negative number in an array.
  for (const char* payload :
       {"", "  ", "hello", "310", "310 ", R"({"input":"1"})", R"({"code":"310","input":"1"})",
        R"({"code":206})", R"({"code":206,"input":[3510,-1]})", R"({"code":206,"input":[]})",
        "[310]", "{not json"}) {
    MqttCommand command;
    EXPECT_NE(ParseMqttCommand(payload, command), "") << payload;
  }
}

TEST(MqttCommands, ResultHasTheControlLineFieldsAndTheReasonWhenNotAcknowledged) {
  MqttCommand command;
  command.code = 310;
  command.id = "t1";
  ControlOutcome done;
  done.result = 0;
  done.status = 1;
  EXPECT_EQ(Parse(ResultPayload(3, command, done)),
            Parse(R"({"control":310,"result":0,"status":1,"unit":3,"id":"t1"})"));
  ControlOutcome refused;
  // The result is 0 in the acknowledged case too, so the status is what separates them: 1 carries
  // no reason, 3 does.
  refused.result = 0;
  refused.status = 3;
  refused.reason = "out of range";
  // A null id means the command had none, and the field is then left out instead of being sent as
  // null.
  command.id = Json::Value();
  EXPECT_EQ(Parse(ResultPayload(3, command, refused)),
            Parse(R"({"control":310,"result":0,"status":3,"unit":3,"reason":"out of range"})"));
}

TEST(MqttConfigTest, BrokerUrls) {
  const struct {
    const char* url;
    const char* host;
    int port;
    bool tls;
  } kGood[] = {
      {"mqtt://broker", "broker", 1883, false},
      {"mqtt://127.0.0.1:18831", "127.0.0.1", 18831, false},
      {"mqtts://broker.example/", "broker.example", 8883, true},
      {"mqtts://[::1]:9883", "::1", 9883, true},
  };
  // Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts. The brackets around an
  // IPv6 address only separate it from the port and are not part of the host.
  for (const auto& c : kGood) {
    MqttConfig config;
    EXPECT_EQ(ParseMqttUrl(c.url, config), "") << c.url;
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.tls, c.tls);
  }
  // The refused ones lack a known scheme or a host, have a port that is empty or outside 1 to
  // 65535, carry a user and password, or leave a bracket open.
  for (const char* url :
       {"", "tcp://broker:1883", "broker:1883", "mqtt://", "mqtt://:1883", "mqtt://broker:0",
        "mqtt://broker:70000", "mqtt://broker:", "mqtt://user:pw@broker", "mqtt://[::1"}) {
    MqttConfig config;
    EXPECT_NE(ParseMqttUrl(url, config), "") << url;
  }
}

TEST(MqttConfigTest, TopicLevels) {
  EXPECT_EQ(CheckTopicLevel("plant-7"), "");
  EXPECT_EQ(CheckTopicLevel("机房A"), "");
  // In MQTT a slash separates levels and + and # are wildcards, so a name containing one of them
  // could not stand as a single level.
  for (const char* level : {"", "a/b", "a+", "#"}) EXPECT_NE(CheckTopicLevel(level), "") << level;
}

class MqttFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vedahost-mqtt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    // Set after the file is written, because a new file's mode depends on the umask and the
    // password test needs exact permissions.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string folder_;
};

TEST_F(MqttFiles, SiteObjectTakesItsKeysAndRefusesOthers) {
  MqttConfig config;
  const Json::Value mqtt =
      Parse(R"({"url":"mqtts://b:8884","site":"s","password_file":"pw","ca_file":"ca.pem",
                "document_interval":0,"commands":true,"outbox_mb":1.5})");
  // File names in the object are relative to the folder passed here, so "pw" becomes
  // "/etc/site/pw".
  ASSERT_EQ(ParseMqttObject(mqtt, "/etc/site", config), "");
  EXPECT_EQ(config.port, 8884);
  EXPECT_TRUE(config.tls);
  EXPECT_EQ(config.password_file, "/etc/site/pw");
  EXPECT_EQ(config.ca_file, "/etc/site/ca.pem");
  EXPECT_EQ(config.document_interval, 0);
  EXPECT_TRUE(config.commands);
  EXPECT_EQ(config.outbox_mb, 1.5);
  // An unknown key such as "urll" is an error and is not skipped, so a misspelt setting cannot go
  // unnoticed. An interval of 0 was accepted above, while -1 is refused.
  for (const char* bad : {R"({"urll":"mqtt://b"})", R"({"url":5})", R"({"url":"http://b"})",
                          R"({"document_interval":-1})", R"({"commands":"yes"})", "[1]"}) {
    MqttConfig c;
    EXPECT_NE(ParseMqttObject(Parse(bad), "", c), "") << bad;
  }
}

TEST_F(MqttFiles, PasswordFile) {
  std::string user, password, warning;
  // Just the first colon splits the line, so the password keeps its own colon and its space. The
  // carriage return is stripped and the second line is not read as part of the password.
  ASSERT_EQ(ReadMqttCredentials(Write("pw", "site:pa:ss word\r\nignored\n", 0600), user, password,
                                warning),
            "");
  EXPECT_EQ(user, "site");
  EXPECT_EQ(password, "pa:ss word");
  EXPECT_EQ(warning, "");
  // A file that others can read still yields its credentials: the call succeeds and the complaint
  // comes back in the warning.
  ASSERT_EQ(ReadMqttCredentials(Write("open", "site:x\n", 0644), user, password, warning), "");
  EXPECT_NE(warning.find("chmod 600"), std::string::npos);
  EXPECT_NE(ReadMqttCredentials(Write("empty", "\n", 0600), user, password, warning), "");
  EXPECT_NE(ReadMqttCredentials(folder_ + "/missing", user, password, warning), "");
}

TEST_F(MqttFiles, ResolveFillsTheDefaultsFromTheSite) {
  MqttConfig config;
  config.url = "mqtt://b";
  config.site = "plant7";
  std::string warning;
  // Prefix and client id were left unset, so both are derived from the site name.
  ASSERT_EQ(ResolveMqttConfig(config, warning), "");
  EXPECT_EQ(config.prefix, "vedadud/plant7");
  EXPECT_EQ(config.client_id, "vedahost-plant7");
  MqttConfig bad_site;
  bad_site.url = "mqtt://b";
  // The site becomes part of the topic prefix, where this slash would add a level.
  bad_site.site = "a/b";
  EXPECT_NE(ResolveMqttConfig(bad_site, warning), "");
  MqttConfig cert_without_tls;
  cert_without_tls.url = "mqtt://b";
  // The file exists, so its absence cannot be the reason for the refusal.
  cert_without_tls.cert_file = Write("c.pem", "x", 0600);
  EXPECT_NE(ResolveMqttConfig(cert_without_tls, warning), "");
}

// Documents are retained, so the broker hands the latest one to a new subscriber, while events are
// not. The id stays unset here, and the tests take ids from what After returns.
MqttOutbox::Message Message(MqttOutbox::Kind kind, const std::string& payload) {
  MqttOutbox::Message m;
  m.kind = kind;
  m.topic = kind == MqttOutbox::Kind::kEvent ? "p/1/alarms" : "p/1/document";
  m.payload = payload;
  m.retain = kind == MqttOutbox::Kind::kDocument;
  return m;
}

std::vector<std::string> Payloads(MqttOutbox& outbox) {
  std::vector<std::string> out;
  for (const auto& m : outbox.After(0, 1000)) out.push_back(m.payload);
  return out;
}

TEST_F(MqttFiles, OutboxKeepsOrderAcrossARestart) {
  const std::string path = folder_ + "/history.sqlite";
  using K = MqttOutbox::Kind;
  {
    MqttOutbox outbox;
    ASSERT_EQ(outbox.Open(path, 1000000), "");
    ASSERT_EQ(outbox.Add({Message(K::kEvent, "e1"), Message(K::kDocument, "d1")}), "");
    ASSERT_EQ(outbox.Add({Message(K::kEvent, "e2")}), "");
    const auto first = outbox.After(0, 1);
    ASSERT_EQ(first.size(), 1u);
    // The id has to come from After, since Add returns just an error text. Removing e1 leaves d1
    // and e2 for the reopened outbox to find.
    ASSERT_EQ(outbox.Remove({first[0].id}), "");
  }
  MqttOutbox outbox;
  ASSERT_EQ(outbox.Open(path, 1000000), "");
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"d1", "e2"}));
  EXPECT_EQ(outbox.Count(), 2u);
  // Two payloads of two bytes each: topics are not counted.
  EXPECT_EQ(outbox.Bytes(), 4u);
  const auto all = outbox.After(0, 10);
  EXPECT_TRUE(all[0].retain);
  EXPECT_EQ(all[1].topic, "p/1/alarms");
  // Ids keep growing after a restart, so what is added later sorts later.
  ASSERT_EQ(outbox.Add({Message(K::kEvent, "e3")}), "");
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"d1", "e2", "e3"}));
}

TEST_F(MqttFiles, OutboxPastItsLimitDropsTheOldestDocumentsNeverEvents) {
  using K = MqttOutbox::Kind;
  MqttOutbox outbox;
  ASSERT_EQ(outbox.Open(":memory:", 10), "");
  // Three payloads of 4 bytes make 12, over the limit of 10. Dropping d1.. brings it to 8, so the
  // younger document stays although an event sits between them.
  ASSERT_EQ(outbox.Add({Message(K::kDocument, "d1.."), Message(K::kEvent, "e1.."),
                        Message(K::kDocument, "d2..")}),
            "");
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1..", "d2.."}));
  EXPECT_EQ(outbox.TakeDropped(), 1u);
  // Reading the count also resets it, so a drop is reported once.
  EXPECT_EQ(outbox.TakeDropped(), 0u);
  // Events alone may pass the limit: none is ever dropped.
  ASSERT_EQ(outbox.Add({Message(K::kEvent, "e2.."), Message(K::kEvent, "e3..")}), "");
  // The two new events bring 8 bytes to 16. Dropping d2.. leaves 12, still over 10, but there is
  // no document left to give up.
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1..", "e2..", "e3.."}));
  EXPECT_EQ(outbox.TakeDropped(), 1u);
  EXPECT_EQ(outbox.Bytes(), 12u);
}

}  // namespace
