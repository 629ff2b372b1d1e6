// vedahost's web server against fakes of its inputs: the page layout, the
// command gate, the API's refusals and escaping, /metrics, and the history
// query over a real SQLite file.
#include "runner/outputs/web/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "runner/base/json_text.h"
#include "runner/device/signal_layout.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/metrics.h"
#include "runner/outputs/web/web_views.h"
#include "runner/store/history_store.h"
#include "runner/store/sqlite_record_history.h"
#include "tests/support/raw_http.h"

using namespace vedahost;

using namespace std::string_literals;

// Prints the labels of one metric's samples as /metrics is read by the text
// format's parser (python3-prometheus-client).
#ifndef PROMETHEUS_LABELS
#error "PROMETHEUS_LABELS names tests/peers/prometheus_labels.py"
#endif
constexpr const char* kPrometheusLabels = PROMETHEUS_LABELS;

namespace {

// Counts of the data document's signal members by section: the indoor unit
// has 62 set-point and switch members and 54 measurement members; each
// compressor system 17 bit alarms and 16 drive-fault flags, plus 15 members
// both systems write (kept from system 2); each pump cabinet 16 alarms, plus
// 9 members both cabinets write (kept from cabinet 2).
TEST(SignalLayoutTest, EverySignalOnceInTheSectionOfTheUnitThatItsValueComesFrom) {
  const std::map<std::string, std::size_t> expected = {
      {"indoor", 116}, {"system1", 33}, {"system2", 48}, {"cabinet1", 16}, {"cabinet2", 25}};
  std::set<std::string> keys;
  std::size_t total = 0;
  std::size_t alarms = 0;
  for (const SignalSection& section : SignalLayout()) {
    EXPECT_EQ(section.rows.size(), expected.at(section.id)) << section.id;
    for (const SignalRow& row : section.rows) {
      keys.insert(row.key);
      alarms += row.alarm ? 1 : 0;
    }
    total += section.rows.size();
  }
  EXPECT_EQ(total, 238u);
  EXPECT_EQ(keys.size(), 238u);
  EXPECT_EQ(alarms, 147u);
  const auto& system2 = SignalLayout()[2].rows;
  const bool has_shared = std::any_of(system2.begin(), system2.end(),
                                      [](const SignalRow& r) { return r.key == "吸气温度值1"; });
  EXPECT_TRUE(has_shared);
}

TEST(SignalLayoutTest, UnitsOfMeasureFollowTheNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"回风平均温度", "°C"},
      {"机组回风湿度", "%RH"},
      {"室内回风高温告警值", "°C"},
      {"室内回风低湿告警值", "%RH"},
      {"吸气压力值", "bar"},
      {"氟泵运行电流值", "A"},
      {"A相电压", "V"},
      {"压缩机运行频率", "Hz"},
      {"机组累计运行时间", "h"},
      {"室内回风露点值", "°C"},
      {"过滤网压差值", "Pa"},
      {"系统运行模式", ""},
      {"EEV1开度", ""},
  };
  for (const auto& [key, unit] : cases) EXPECT_EQ(UnitOfMeasure(key), unit) << key;
  EXPECT_TRUE(AlarmActive("故障"));
  EXPECT_TRUE(AlarmActive("告警"));
  EXPECT_TRUE(AlarmActive("无效值"));
  EXPECT_FALSE(AlarmActive("正常"));
}

// The set-point ranges and the one-decimal rule are the unit's: 18.0 to 40.0
// for the return-air temperature, 10.0 to 95.0 for the humidity.
// What a person reads: a tenths value (register × 0.1, as the device reads it
// in single precision) at one decimal, a whole value whole, everything else as
// the device exported it.
TEST(SignalLayoutTest, ADocumentIsShownAtEachSignalsPrecision) {
  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"回风温度设定值":23.100000381469727,"回风平均温度":6533.60009765625,)"
      R"("机组回风湿度":24.100000381469727,"来电自启动延时":65535.0,"送风机故障":3,)"
      R"("开/关状态":"开机","AlertArray":{"送风机1故障":true,"x":24.100000381469727},)"
      R"("no such signal":24.100000381469727})",
      document));
  RoundToShownPrecision(document);
  const struct {
    const char* key;
    Json::Value shown;
  } kCases[] = {
      {"回风温度设定值", 23.1},     // holding register 3501 = 231
      {"回风平均温度", 6533.6},     // holding register 8005 = 0xFF38
      {"机组回风湿度", 24.1},       // holding register 8006 = 241
      {"来电自启动延时", 65535.0},  // a whole value
      {"送风机故障", 3},            // a whole number stays one
      {"开/关状态", "开机"},        // a text
      {"no such signal", 24.100000381469727},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(document[c.key].type(), c.shown.type());
    EXPECT_EQ(document[c.key], c.shown);
  }
  EXPECT_EQ(document["AlertArray"]["x"], 24.100000381469727);  // only top-level signals
  EXPECT_EQ(ShownValue("机组回风湿度", "24.1000004"), "24.1");
  EXPECT_EQ(ShownValue("来电自启动延时", "180"), "180");
  EXPECT_EQ(ShownValue("开/关状态", "开机"), "开机");
  // The alarms page's value of a threshold alarm, as `vedahost alarms` shows it.
  WebAlarm alarm;
  alarm.name = "机组回风湿度";
  alarm.value = "24.1000004";
  EXPECT_EQ(AlarmJson(alarm, "room")["value"], "24.1");
}

// The page's set-points are the device's: the same signal ids and ranges.
TEST(CommandGateTest, TheSetPointsAreTheDevicesOwn) {
  ASSERT_EQ(std::size(kSetpointControls), std::size(vedadud_commands::kSetPoints));
  for (const SetpointControl& control : kSetpointControls) {
    SCOPED_TRACE(control.signal_id);
    const vedadud_commands::SetPoint* device = nullptr;
    for (const vedadud_commands::SetPoint& row : vedadud_commands::kSetPoints) {
      if (std::string(control.signal_id) == row.signal_id) device = &row;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(control.minimum, device->minimum);
    EXPECT_EQ(control.maximum, device->maximum);
  }
}

TEST(CommandGateTest, SetPointsInRangeWithOneDecimalBecomeCommand310) {
  struct Case {
    const char* action;
    const char* value;
    bool accepted;
    const char* input;
  };
  const Case cases[] = {
      {"return_air_temperature", "24.5", true,
       "{\"signal_id\":\"150800310010\",\"SetValue\":24.5}"},
      {"return_air_temperature", "18", true, "{\"signal_id\":\"150800310010\",\"SetValue\":18.0}"},
      {"return_air_temperature", "40", true, "{\"signal_id\":\"150800310010\",\"SetValue\":40.0}"},
      {"return_air_temperature", "17.9", false, ""},
      {"return_air_temperature", "40.1", false, ""},
      {"return_air_temperature", "24.55", false, ""},
      {"return_air_temperature", "24.5 ", false, ""},
      {"return_air_temperature", "", false, ""},
      {"return_air_temperature", "nan", false, ""},
      {"return_air_humidity", "10", true, "{\"signal_id\":\"150800340010\",\"SetValue\":10.0}"},
      {"return_air_humidity", "95", true, "{\"signal_id\":\"150800340010\",\"SetValue\":95.0}"},
      {"return_air_humidity", "9.9", false, ""},
      {"return_air_humidity", "95.1", false, ""},
      {"defrost", "1", false, ""},
  };
  for (const Case& c : cases) {
    WebCommand command;
    const std::string why = CommandFor(c.action, c.value, WebUnitSettings{}, command);
    EXPECT_EQ(why.empty(), c.accepted) << c.action << " " << c.value << ": " << why;
    if (c.accepted) {
      ASSERT_TRUE(command.checked.has_value());
      EXPECT_EQ(command.checked->Code(), 310);
      EXPECT_EQ(command.checked->Text(), c.input);
    }
  }
}

TEST(CommandGateTest, OnOffTakesTheBareIdInRuleFileModeAndJsonOtherwise) {
  Json::Value rule_file_mode(Json::objectValue);
  Json::Value all_alarms;
  all_alarms["appSetting"]["b_mode"] = 0;
  Json::Value mode_as_text;
  mode_as_text["appSetting"]["b_mode"] = "5";
  EXPECT_TRUE(WebSettingsFor(rule_file_mode).bare_on_off_id);
  EXPECT_FALSE(WebSettingsFor(all_alarms).bare_on_off_id);
  EXPECT_FALSE(WebSettingsFor(mode_as_text).bare_on_off_id);

  WebCommand on;
  ASSERT_EQ(CommandFor("on", "", WebSettingsFor(rule_file_mode), on), "");
  ASSERT_TRUE(on.checked.has_value());
  EXPECT_EQ(on.checked->Code(), 320);
  EXPECT_EQ(on.checked->Text(), "140800280010");
  WebCommand off;
  ASSERT_EQ(CommandFor("off", "", WebSettingsFor(all_alarms), off), "");
  ASSERT_TRUE(off.checked.has_value());
  EXPECT_EQ(off.checked->Text(), "{\"signal_id\":\"140800300010\"}");
}

TEST(CommandGateTest, TokensAndOrigins) {
  EXPECT_TRUE(TokenMatches("s3cret", "s3cret"));
  EXPECT_FALSE(TokenMatches("s3cret", "s3cre"));
  EXPECT_FALSE(TokenMatches("s3cret", "s3cret!"));
  EXPECT_FALSE(TokenMatches("s3cret", ""));
  EXPECT_FALSE(TokenMatches("", ""));

  EXPECT_EQ(SameOriginCheck("", "127.0.0.1:8080", ""), "");
  EXPECT_EQ(SameOriginCheck("http://127.0.0.1:8080", "127.0.0.1:8080", "same-origin"), "");
  EXPECT_NE(SameOriginCheck("http://evil.example", "127.0.0.1:8080", ""), "");
  EXPECT_NE(SameOriginCheck("http://127.0.0.1:9090", "127.0.0.1:8080", ""), "");
  EXPECT_NE(SameOriginCheck("null", "127.0.0.1:8080", ""), "");
  EXPECT_NE(SameOriginCheck("", "127.0.0.1:8080", "cross-site"), "");
}

// A command passes only from the page's own origin, compared whole: scheme,
// host and port exactly as the Host header names them. A browser says where a
// request comes from in Sec-Fetch-Site; only "same-origin" and "none" (typed by
// the user) are the page's own, "same-site" is another port or name of it.
TEST(CommandGateTest, OriginsAndFetchSitesCompareExactly) {
  const std::string host = "127.0.0.1:8080";
  struct Case {
    const char* origin;
    const char* fetch_site;
    bool passes;
  };
  const Case cases[] = {
      {"", "", true},
      {"http://127.0.0.1:8080", "", true},
      {"http://127.0.0.1:8080", "same-origin", true},
      {"", "same-origin", true},
      {"", "none", true},
      // Origins that begin, end or are contained like the page's.
      {"http://127.0.0.1:8080.evil.example", "", false},
      {"http://127.0.0.1:8080.evil.example", "same-origin", false},
      {"http://127.0.0.1:80800", "", false},
      {"http://127.0.0.1:8080/", "", false},
      {"http://127.0.0.1:8080@evil.example", "", false},
      {"http://127.0.0.1:808", "", false},
      {"http://127.0.0.1", "", false},
      {"http://", "", false},
      {"http://x127.0.0.1:8080", "", false},
      {"http://evil.example/http://127.0.0.1:8080", "", false},
      {"https://127.0.0.1:8080", "", false},
      {"127.0.0.1:8080", "", false},
      // Fetch sites other than the page's own.
      {"http://127.0.0.1:8080", "same-site", false},
      {"", "same-site", false},
      {"", "cross-site", false},
      {"http://127.0.0.1:8080", "cross-site", false},
      {"", "same-origin-x", false},
      {"", "nonesuch", false},
  };
  for (const Case& c : cases) {
    const std::string why = SameOriginCheck(c.origin, host, c.fetch_site);
    EXPECT_EQ(why.empty(), c.passes)
        << "Origin '" << c.origin << "', Sec-Fetch-Site '" << c.fetch_site << "': " << why;
  }
  EXPECT_NE(SameOriginCheck("http://127.0.0.1:8080", "", ""), "") << "no Host to compare with";
}

TEST(WebAddressTest, Forms) {
  WebAddress a;
  ASSERT_EQ(ParseWebAddress("0.0.0.0:9000", a), "");
  EXPECT_EQ(a.host, "0.0.0.0");
  EXPECT_EQ(a.port, 9000);
  ASSERT_EQ(ParseWebAddress("[::1]:0", a), "");
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 0);
  ASSERT_EQ(ParseWebAddress("8081", a), "");
  EXPECT_EQ(a.host, "127.0.0.1");
  for (const char* bad : {"127.0.0.1:", "127.0.0.1:99999", "host:port", "::1:80", ""}) {
    EXPECT_NE(ParseWebAddress(bad, a), "") << bad;
  }
}

// Commands from the page, answered at once with a chosen outcome.
class FakeCommands : public UnitCommands {
 public:
  std::string Submit(std::uint32_t data_id, vedahost::device::UnitCommand command,
                     std::function<void(const ControlOutcome&)> done) override {
    submitted.push_back({data_id, command.Code(), command.Text()});
    ControlOutcome o = outcome;
    o.code = command.Code();
    done(o);
    return {};
  }
  struct Submitted {
    std::uint32_t data_id;
    int code;
    std::string input;
  };
  std::vector<Submitted> submitted;
  ControlOutcome outcome;
};

class WebServerTest : public ::testing::Test {
 protected:
  static UnitView Unit() {
    UnitView unit;
    unit.data_id = 3;
    unit.name = "<script>alert(1)</script> 机房 A";
    unit.link = "tcp://127.0.0.1:1502";
    return unit;
  }
  void Start(const std::string& token, const UnitView& unit = Unit()) {
    board_.Register(unit);
    board_.WantDocuments();
    auto document = std::make_shared<Json::Value>(Json::objectValue);
    (*document)["回风平均温度"] = 23.100000381469727;
    (*document)["电源过欠压故障"] = "故障";
    (*document)["电源逆相告警"] = "正常";
    RoundToShownPrecision(*document);  // as the unit's session publishes it
    board_.PublishCompleted(3, document, 1700000000, 0.03);
    board_.PublishCompleted(3, document, 1700000001, 0.3);
    board_.PublishFailed(3, "no reply", "no reply from \"tcp\"", 1700000002);

    WebServer::Inputs inputs;
    inputs.board = &board_;
    inputs.active_count = [](std::uint32_t) { return std::size_t{2}; };
    inputs.commands = &commands_;
    server_ =
        std::make_unique<WebServer>(std::move(inputs), WebAddress{"127.0.0.1", 0}, token, log_);
    ASSERT_EQ(server_->Start(), "");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  httplib::Result Command(const std::string& body, httplib::Headers headers = {}) {
    return client_->Post("/api/units/3/control", headers, body,
                         "application/x-www-form-urlencoded");
  }

  RoundBoard board_;
  FakeCommands commands_;
  std::ostringstream log_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebServerTest, ReadOnlyWithoutATokenFile) {
  Start("");
  auto r = Command("action=on&token=anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_NE(r->body.find("read-only"), std::string::npos);
  EXPECT_TRUE(commands_.submitted.empty());
}

TEST_F(WebServerTest, CommandsNeedTheTokenAndTheSameOrigin) {
  Start("s3cret");
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    std::string body;
    httplib::Headers headers;
    int status;
  };
  const Case refused[] = {
      {"action=on", {}, 403},
      {"action=on&token=wrong", {}, 403},
      {"action=on&token=s3cret", {{"Origin", "http://evil.example"}}, 403},
      {"action=on&token=s3cret", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"action=return_air_temperature&value=41&token=s3cret", {{"Origin", own}}, 400},
      {"action=reboot&token=s3cret", {{"Origin", own}}, 400},
  };
  for (const Case& c : refused) {
    auto r = Command(c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "");
  }
  EXPECT_TRUE(commands_.submitted.empty());

  commands_.outcome.result = 0;
  commands_.outcome.status = 1;
  auto ok = Command("action=return_air_temperature&value=25.5&token=s3cret", {{"Origin", own}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  ASSERT_EQ(commands_.submitted.size(), 1u);
  EXPECT_EQ(commands_.submitted[0].data_id, 3u);
  EXPECT_EQ(commands_.submitted[0].code, 310);
  EXPECT_EQ(commands_.submitted[0].input, "{\"signal_id\":\"150800310010\",\"SetValue\":25.5}");

  // The token in a header, the body as JSON; the unit refuses with a reason.
  commands_.outcome.status = 3;
  commands_.outcome.reason = "unit exception 3";
  auto rejected = client_->Post("/api/units/3/control", {{"X-Vedahost-Token", "s3cret"}},
                                "{\"action\":\"off\"}", "application/json");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 502);
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(rejected->body, body));
  EXPECT_EQ(body["status"].asInt(), 3);
  EXPECT_EQ(body["reason"].asString(), "unit exception 3");
  EXPECT_EQ(commands_.submitted.size(), 2u);
  EXPECT_NE(log_.str().find("refused a command"), std::string::npos);
}

TEST_F(WebServerTest, TextsAreEscapedAndOtherHostsAndOriginsGetNothing) {
  Start("");
  for (const char* path : {"/", "/units/3", "/units/3/trends", "/units/3/controls"}) {
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos) << path;
    EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt; 机房 A"), std::string::npos)
        << path;
  }
  auto page = client_->Get("/units/3");
  EXPECT_NE(page->body.find(
                "<tr data-key=\"电源过欠压故障\" data-decimals=\"0\" class=\"alarm active\">"),
            std::string::npos);
  EXPECT_NE(page->body.find("<tr data-key=\"电源逆相告警\" data-decimals=\"0\" class=\"alarm\">"),
            std::string::npos);
  EXPECT_NE(page->body.find("<td class=\"value\">23.1</td><td class=\"unit\">°C</td>"),
            std::string::npos);

  // A name that rebinds to 127.0.0.1 does not reach the page.
  auto rebound = client_->Get("/api/units", {{"Host", "evil.example:8080"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  auto preflight = client_->Options("/api/units/3/control", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(client_->Get("/units/4")->status, 404);
  EXPECT_EQ(client_->Get("/api/units/4/document")->status, 404);
  EXPECT_EQ(client_->Get("/api/units/3/history")->status, 503);  // no history in this run
}

TEST_F(WebServerTest, UnitsApiAndMetrics) {
  Start("");
  Json::Value units;
  ASSERT_TRUE(Json::Reader().parse(client_->Get("/api/units")->body, units));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["state"].asString(), "failing");
  EXPECT_EQ(units[0]["failing_since"].asInt64(), 1700000002);
  EXPECT_EQ(units[0]["rounds_completed"].asInt(), 2);
  EXPECT_EQ(units[0]["rounds_failed"]["no reply"].asInt(), 1);
  EXPECT_EQ(units[0]["active_alarms"].asInt(), 2);
  // A tenths value at one decimal, written as it reads.
  EXPECT_DOUBLE_EQ(units[0]["key_signals"]["回风平均温度"].asDouble(), 23.1);
  EXPECT_NE(client_->Get("/api/units")->body.find(R"("回风平均温度":23.1,)"), std::string::npos);

  board_.PublishWatched(3, 1700000000, 10.0);  // no round since 1700000001: long overdue
  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = metrics->body;
  for (const char* line : {
           "vedahost_signal_value{unit=\"3\",signal=\"回风平均温度\"} 23.1\n",
           "vedahost_alarm_active{unit=\"3\",alarm=\"电源过欠压故障\"} 1\n",
           "vedahost_alarm_active{unit=\"3\",alarm=\"电源逆相告警\"} 0\n",
           "vedahost_rounds_completed_total{unit=\"3\"} 2\n",
           "vedahost_rounds_failed_total{unit=\"3\",kind=\"no reply\"} 1\n",
           "vedahost_rounds_failed_total{unit=\"3\",kind=\"unreachable\"} 0\n",
           // One round of 0.03 s and one of 0.3 s.
           "vedahost_round_duration_seconds_bucket{unit=\"3\",le=\"0.025\"} 0\n",
           "vedahost_round_duration_seconds_bucket{unit=\"3\",le=\"0.05\"} 1\n",
           "vedahost_round_duration_seconds_bucket{unit=\"3\",le=\"0.25\"} 1\n",
           "vedahost_round_duration_seconds_bucket{unit=\"3\",le=\"0.5\"} 2\n",
           "vedahost_round_duration_seconds_bucket{unit=\"3\",le=\"+Inf\"} 2\n",
           "vedahost_round_duration_seconds_count{unit=\"3\"} 2\n",
           "vedahost_last_round_completed_timestamp_seconds{unit=\"3\"} 1700000001\n",
           "vedahost_link_failing{unit=\"3\"} 1\n",
           "vedahost_rounds_overdue{unit=\"3\"} 1\n",
           "vedahost_unit_info{unit=\"3\",name=\"<script>alert(1)</script> 机房 A\",link=\"tcp://"
           "127.0.0.1:1502\",modbus_unit=\"1\"} 1\n",
       }) {
    EXPECT_NE(m.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// One request as a client may send it, byte for byte.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::string& host, const std::string& extra = "",
                       const std::string& body = "", bool length = true) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) request += "Host: " + host + "\r\n";
  request += extra;
  if (length && !body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// Whatever a client sends, the server answers: a refusal is a 4xx with a JSON
// body {"error": why} in valid UTF-8, never a 500, and no command is queued.
TEST_F(WebServerTest, HostileRequestsAreRefusedWithA4xxAndAJsonReason) {
  Start("s3cret");
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  const std::string json = "Content-Type: application/json\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string token = "X-Vedahost-Token: s3cret\r\n";
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string control = "/api/units/3/control";
  auto setpoint = [](const std::string& value) {
    return "action=return_air_temperature&value=" + value + "&token=s3cret";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // Deep and huge.
      {"deep JSON body, no token", RawRequest("POST", control, host, json, deep), 400},
      {"deep JSON body, token", RawRequest("POST", control, host, json + token, deep), 400},
      {"deep JSON in a member",
       RawRequest("POST", control, host, json + token, "{\"action\":" + deep + "}"), 400},
      {"JSON body with extra text",
       RawRequest("POST", control, host, json + token, "{\"action\":\"on\"} x"), 400},
      {"JSON body not an object", RawRequest("POST", control, host, json + token, "[]"), 400},
      {"body over 16 KB by Content-Length",
       RawRequest("POST", control, host, form + "Content-Length: 100000000\r\n", "", false), 413},
      {"body over 16 KB in chunks",
       RawRequest("POST", control, host, form + "Transfer-Encoding: chunked\r\n",
                  "4000\r\n" + std::string(0x4000, 'a') + "\r\n10\r\n" + std::string(16, 'a') +
                      "\r\n0\r\n\r\n",
                  false),
       413},
      {"chunk size not hexadecimal",
       RawRequest("POST", control, host, form + "Transfer-Encoding: chunked\r\n", "zz\r\n\r\n",
                  false),
       400},
      {"an unknown transfer coding",
       RawRequest("POST", control, host, "Transfer-Encoding: gzip\r\n", "x", false), 501},
      {"both Content-Length and chunked",
       RawRequest("POST", control, host, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                  "0\r\n\r\n", false),
       400},
      {"Content-Length in hex",
       RawRequest("POST", control, host, "Content-Length: 0x10\r\n", "", false), 400},
      {"head over 16 KB",
       RawRequest("GET", "/", host, "X-Filler: " + std::string(20000, 'a') + "\r\n"), 431},
      {"URI of 9,000 bytes", RawRequest("GET", "/api/units?" + std::string(9000, 'a'), host), 414},
      // NUL and bytes that are not UTF-8.
      {"NUL in the head", RawRequest("GET", "/api/units", host, "X-A: a\0b\r\n"s), 400},
      {"NUL in a query value", RawRequest("GET", "/api/alarms?unit=3%00", host), 400},
      {"non-UTF-8 path", RawRequest("GET", "/api/units/%FF%FE", host), 404},
      {"non-UTF-8 raw path", RawRequest("GET", "/api/\xff\xfe", host), 404},
      {"non-UTF-8 action", RawRequest("POST", control, host, form, "action=%FF%FE%00&token=s3cret"),
       400},
      {"non-UTF-8 signal", RawRequest("GET", "/api/units/3/history?signal=%C3%28", host), 503},
      // Numbers: plain decimal only.
      {"unit=abc", RawRequest("GET", "/api/alarms?unit=abc", host), 400},
      {"unit=1x", RawRequest("GET", "/api/alarms?unit=1x", host), 400},
      {"unit=0x18", RawRequest("GET", "/api/alarms?unit=0x18", host), 400},
      {"unit=' 3'", RawRequest("GET", "/api/alarms?unit=%203", host), 400},
      {"unit=+3", RawRequest("GET", "/api/alarms?unit=%2B3", host), 400},
      {"unit=-3", RawRequest("GET", "/api/alarms?unit=-3", host), 400},
      {"unit=2^32", RawRequest("GET", "/api/alarms?unit=4294967296", host), 400},
      {"unit=99999999999999999999999",
       RawRequest("GET", "/api/alarms?unit=99999999999999999999999", host), 400},
      {"last=0x10", RawRequest("GET", "/api/alarms?last=0x10", host), 400},
      {"last=' 5'", RawRequest("GET", "/api/alarms?last=%205", host), 400},
      {"set-point 0x18", RawRequest("POST", control, host, form, setpoint("0x18")), 400},
      {"set-point ' 24.5'", RawRequest("POST", control, host, form, setpoint("%2024.5")), 400},
      {"set-point '24.5 '", RawRequest("POST", control, host, form, setpoint("24.5%20")), 400},
      {"set-point 1e400", RawRequest("POST", control, host, form, setpoint("1e400")), 400},
      {"set-point 2.45e1", RawRequest("POST", control, host, form, setpoint("2.45e1")), 400},
      {"set-point +24.5", RawRequest("POST", control, host, form, setpoint("%2B24.5")), 400},
      {"set-point inf", RawRequest("POST", control, host, form, setpoint("inf")), 400},
      {"set-point nan", RawRequest("POST", control, host, form, setpoint("nan")), 400},
      {"set-point '24.'", RawRequest("POST", control, host, form, setpoint("24.")), 400},
      {"set-point in JSON as text ' 24.5'",
       RawRequest("POST", control, host, json + token,
                  "{\"action\":\"return_air_temperature\",\"value\":\" 24.5\"}"),
       400},
      {"set-point in JSON 1e400",
       RawRequest("POST", control, host, json + token,
                  "{\"action\":\"return_air_temperature\",\"value\":1e400}"),
       400},
      {"set-point in JSON true",
       RawRequest("POST", control, host, json + token,
                  "{\"action\":\"return_air_temperature\",\"value\":true}"),
       400},
      // Host values that only begin like a loopback name.
      {"Host 127.0.0.1.evil.example", RawRequest("GET", "/api/units", "127.0.0.1.evil.example"),
       421},
      {"Host [::1].evil.example", RawRequest("GET", "/api/units", "[::1].evil.example"), 421},
      {"Host localhost.evil", RawRequest("GET", "/api/units", "localhost.evil"), 421},
      {"Host 127.0.0.1:8080.evil.example",
       RawRequest("GET", "/metrics", "127.0.0.1:8080.evil.example"), 421},
      {"Host 127.0.0.1:", RawRequest("GET", "/metrics", "127.0.0.1:"), 421},
      {"Host 127.0.0.1:99999", RawRequest("GET", "/metrics", "127.0.0.1:99999"), 421},
      {"Host 127.1", RawRequest("GET", "/metrics", "127.1"), 421},
      {"Host 0177.0.0.1", RawRequest("GET", "/metrics", "0177.0.0.1"), 421},
      {"Host 127.0.0.256", RawRequest("GET", "/metrics", "127.0.0.256"), 421},
      {"Host ::1 without brackets", RawRequest("GET", "/metrics", "::1"), 421},
      {"Host evil.example", RawRequest("GET", "/metrics", "evil.example"), 421},
      {"no Host", RawRequest("GET", "/metrics", ""), 421},
      {"two Hosts", RawRequest("GET", "/metrics", host, "Host: evil.example\r\n"), 421},
      // Wrong methods and paths.
      {"DELETE /api/units", RawRequest("DELETE", "/api/units", host), 405},
      {"PUT /api/units/3", RawRequest("PUT", "/api/units/3", host, "", "x"), 405},
      {"POST /api/units/3", RawRequest("POST", "/api/units/3", host, form, "a=b"), 405},
      {"GET control", RawRequest("GET", control, host), 405},
      {"PATCH /metrics", RawRequest("PATCH", "/metrics", host, "", "x"), 405},
      {"TRACE /api/alarms", RawRequest("TRACE", "/api/alarms", host), 405},
      {"POST /", RawRequest("POST", "/", host, form, "a=b"), 405},
      {"unknown API path", RawRequest("GET", "/api/nothing", host), 404},
      {"unknown method", RawRequest("FOO", "/api/units", host), 400},
      {"not HTTP", "hello\r\n\r\n", 400},
      {"HTTP/9", "GET / HTTP/9.9\r\nHost: " + host + "\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    const raw_http::Answer answer = raw_http::Parse(raw_http::Exchange(server_->Port(), c.request));
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head << "\n" << answer.body;
    Json::Value body;
    std::string why = ParseJsonText(answer.body, body);
    EXPECT_EQ(why, "") << c.what << ": " << answer.body;
    EXPECT_TRUE(body.isObject() && body["error"].isString()) << c.what << ": " << answer.body;
    EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    if (c.status == 405) {
      EXPECT_NE(answer.head.find("\r\nAllow: "), std::string::npos) << c.what;
    }
  }
  EXPECT_TRUE(commands_.submitted.empty());
  EXPECT_EQ(log_.str().find("internal error"), std::string::npos) << log_.str();
}

// Host values a browser sends for this machine by loopback are answered; the
// Origin of a command must be the page's own, exactly.
TEST_F(WebServerTest, LoopbackHostsAreAnsweredAndOriginsCompareExactly) {
  Start("s3cret");
  const std::string port = std::to_string(server_->Port());
  for (const std::string& host :
       std::vector<std::string>{"localhost", "localhost:" + port, "127.0.0.1", "127.0.0.1:" + port,
                                "127.255.0.9:80", "[::1]", "[::1]:" + port}) {
    const auto answer =
        raw_http::Parse(raw_http::Exchange(server_->Port(), RawRequest("GET", "/api/units", host)));
    EXPECT_EQ(answer.status, 200) << host;
  }
  const std::string host = "127.0.0.1:" + port;
  for (const std::string& origin : std::vector<std::string>{
           "http://" + host + ".evil.example", "http://" + host + "/", "https://" + host,
           "http://127.0.0.1:" + port + "0", "http://" + host.substr(0, host.size() - 1)}) {
    const auto answer = raw_http::Parse(raw_http::Exchange(
        server_->Port(),
        RawRequest("POST", "/api/units/3/control", host,
                   "Origin: " + origin + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                   "action=on&token=s3cret")));
    EXPECT_EQ(answer.status, 403) << origin;
  }
  EXPECT_TRUE(commands_.submitted.empty());
}

// A command reaches the unit only with the token (in X-Vedahost-Token, as
// "Authorization: Bearer TOKEN" or in the body) and from the page's own origin
// and fetch site; every other request is refused with 403 and queues nothing.
TEST_F(WebServerTest, TheTokenHeadersOriginAndFetchSiteDecideWhoMayCommand) {
  Start("s3cret");
  commands_.outcome.result = 0;
  commands_.outcome.status = 1;
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  const std::string own = "http://" + host;
  struct Case {
    std::string headers;  // each ending in CRLF
    std::string body;
    int status;
  };
  const Case cases[] = {
      // The token's three places.
      {"Authorization: Bearer s3cret\r\n", "action=on", 200},
      {"X-Vedahost-Token: s3cret\r\n", "action=on", 200},
      {"", "action=on&token=s3cret", 200},
      {"Authorization: Bearer s3cret\r\nOrigin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n",
       "action=on", 200},
      {"Authorization: Bearer s3cret\r\nSec-Fetch-Site: none\r\n", "action=on", 200},
      // Bearer values a character off, or of another scheme.
      {"Authorization: Bearer s3cre\r\n", "action=on", 403},
      {"Authorization: Bearer s3crett\r\n", "action=on", 403},
      {"Authorization: Bearer xs3cret\r\n", "action=on", 403},
      {"Authorization: Bearer  s3cret\r\n", "action=on", 403},
      {"Authorization: Bearers3cret\r\n", "action=on", 403},
      {"Authorization: Basic s3cret\r\n", "action=on", 403},
      {"Authorization: s3cret\r\n", "action=on", 403},
      // The right token from another origin or site.
      {"Authorization: Bearer s3cret\r\nOrigin: " + own + ".evil.example\r\n", "action=on", 403},
      {"Authorization: Bearer s3cret\r\nOrigin: " + own + "0\r\n", "action=on", 403},
      {"Authorization: Bearer s3cret\r\nSec-Fetch-Site: same-site\r\n", "action=on", 403},
      {"Authorization: Bearer s3cret\r\nOrigin: " + own + "\r\nSec-Fetch-Site: same-site\r\n",
       "action=on", 403},
      {"Authorization: Bearer s3cret\r\nSec-Fetch-Site: cross-site\r\n", "action=on", 403},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    const auto answer = raw_http::Parse(raw_http::Exchange(
        server_->Port(),
        RawRequest("POST", "/api/units/3/control", host,
                   c.headers + "Content-Type: application/x-www-form-urlencoded\r\n", c.body)));
    EXPECT_EQ(answer.status, c.status) << c.headers << c.body << "\n" << answer.body;
    if (c.status == 200) ++accepted;
    EXPECT_EQ(commands_.submitted.size(), accepted) << c.headers << c.body;
  }
}

// The unit pages show the unit's name and link text as text: a link naming a
// device path with markup and quotes stays inside its element and attribute.
TEST_F(WebServerTest, TheLinkTextIsEscapedOnEveryUnitPage) {
  UnitView unit = Unit();
  unit.name = "room \"B\" <b>";
  unit.link = "rtu:///dev/tty\"><script>alert(2)</script>'&x";
  Start("", unit);
  for (const char* path : {"/units/3", "/units/3/trends", "/units/3/controls"}) {
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body.find("<script>alert(2)"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("tty\""), std::string::npos) << path;
    EXPECT_NE(
        r->body.find("rtu:///dev/tty&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;&#39;&amp;x, "
                     "Modbus unit 1"),
        std::string::npos)
        << path;
    EXPECT_EQ(r->body.find("<b>"), std::string::npos) << path;
    EXPECT_NE(r->body.find("data-label=\"room &quot;B&quot; &lt;b&gt;\""), std::string::npos)
        << path;
  }
}

// Label values in /metrics escape a backslash, a double quote and a line feed
// (the text exposition format's three escapes), so that a scraper reads back
// the unit's name and link as they are; the format's own parser checks it.
TEST_F(WebServerTest, MetricsLabelsEscapeQuotesBackslashesAndLineFeeds) {
  UnitView unit = Unit();
  unit.name = "pump \"A\"\\east\nrow 2";
  unit.link = "rtu:///dev/a\"b\\c\nd";
  Start("", unit);
  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  const std::string line =
      "vedahost_unit_info{unit=\"3\",name=\"pump \\\"A\\\"\\\\east\\nrow 2\",link=\"rtu:///dev/"
      "a\\\"b\\\\c\\nd\",modbus_unit=\"1\"} 1\n";
  EXPECT_NE(metrics->body.find(line), std::string::npos) << metrics->body.substr(0, 400);

  char path[] = "/tmp/vedahost_metrics_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, metrics->body.data(), metrics->body.size()),
            static_cast<ssize_t>(metrics->body.size()));
  close(fd);
  const std::string command =
      std::string("/usr/bin/python3 ") + kPrometheusLabels + " " + path + " vedahost_unit_info";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string parsed;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) parsed += buffer;
  const int status = pclose(pipe);
  std::remove(path);
  ASSERT_EQ(status, 0) << "the text format parser refused /metrics: " << parsed;
  Json::Value samples;
  ASSERT_EQ(ParseJsonText(parsed, samples), "") << parsed;
  ASSERT_EQ(samples.size(), 1u) << parsed;
  EXPECT_EQ(samples[0]["name"].asString(), unit.name);
  EXPECT_EQ(samples[0]["link"].asString(), unit.link);
  EXPECT_EQ(samples[0]["unit"].asString(), "3");
}

TEST(WebHostTest, LoopbackHostHeaders) {
  for (const char* good : {"localhost", "localhost:80", "127.0.0.1", "127.0.0.1:65535", "127.1.2.3",
                           "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(IsLoopbackHostHeader(good)) << good;
  }
  for (const char* bad : {"",
                          ":80",
                          "localhost.",
                          "localhost.evil",
                          "LOCALHOST.evil:80",
                          "127.0.0.1.evil.example",
                          "127.0.0.1.",
                          "[::1].evil.example",
                          "[::1]evil",
                          "[::2]",
                          "::1",
                          "127.0.0",
                          "127.0.0.1.2",
                          "128.0.0.1",
                          "127.00.0.1",
                          "127.0.0.1:",
                          "127.0.0.1:+80",
                          "127.0.0.1: 80",
                          "127.0.0.1:8080.evil.example",
                          "127.0.0.1:123456",
                          "127.0.0.1 "}) {
    EXPECT_FALSE(IsLoopbackHostHeader(bad)) << bad;
  }
  for (const char* good : {"0", "3", "007", "4294967295"}) EXPECT_TRUE(ParseDataId(good)) << good;
  for (const char* bad :
       {"", "abc", "1x", "0x18", " 3", "3 ", "+3", "-3", "4294967296", "99999999999999999999"}) {
    EXPECT_FALSE(ParseDataId(bad)) << bad;
  }
}

// The token file: its first line without surrounding white space; a file
// that others can read is warned about, as the broker's password file is.
TEST(WebTokenFileTest, TrimmedAndWarnedAboutWhenOthersCanRead) {
  char path[] = "/tmp/vedahost_token_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = " \tt0ken \r\nsecond line\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  struct Case {
    mode_t mode;
    bool warned;
  };
  for (const Case c : {Case{0600, false}, Case{0640, true}, Case{0604, true}, Case{0400, false}}) {
    ASSERT_EQ(chmod(path, c.mode), 0);
    std::string token;
    std::string warning;
    EXPECT_EQ(ReadTokenFile(path, token, warning), "");
    EXPECT_EQ(token, "t0ken");
    EXPECT_EQ(!warning.empty(), c.warned) << std::oct << c.mode;
    if (c.warned) {
      EXPECT_EQ(warning, std::string("web: other users can read the token file ") + path +
                             " (chmod 600 it)");
    }
  }
  std::FILE* blank = std::fopen(path, "w");
  std::fputs("  \n", blank);
  std::fclose(blank);
  std::string token;
  std::string warning;
  EXPECT_NE(ReadTokenFile(path, token, warning), "");
  std::remove(path);
}

// The history query over a file the runner's store wrote: a range is thinned
// evenly, oldest first, to at most the count asked for.
TEST(SqliteRecordHistoryTest, ThinsARangeEvenly) {
  char path[] = "/tmp/vedahost_web_history_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    HistoryStore store;
    ASSERT_EQ(store.Open(path), "");
    std::vector<unsigned char> record(700, 0);
    for (int i = 0; i < 1000; ++i) {
      record[4] = static_cast<unsigned char>(i % 256);
      store.SaveRecord(1, 10000 + i, record.data(), record.size());
      store.SaveRecord(2, 10000 + i, record.data(), record.size());
    }
    store.Flush();
  }
  SqliteRecordHistory history(path);
  std::vector<HistoryRecord> out;
  ASSERT_EQ(history.RecordsBetween(1, 10000, 10999, 300, out), "");
  // 1000 rows thinned to exactly 300: row ceil(k * 1000 / 300) for each k,
  // from the first on, 3 or 4 apart.
  ASSERT_EQ(out.size(), 300u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].stored_at, 10000 + static_cast<std::int64_t>((k * 1000 + 299) / 300)) << k;
    EXPECT_EQ(out[k].record[4], static_cast<unsigned char>(((k * 1000 + 299) / 300) % 256)) << k;
  }
  EXPECT_EQ(out.back().record.size(), 700u);

  ASSERT_EQ(history.RecordsBetween(1, 10990, 20000, 300, out), "");
  EXPECT_EQ(out.size(), 10u);
  ASSERT_EQ(history.RecordsBetween(7, 0, 20000, 300, out), "");
  EXPECT_TRUE(out.empty());
  std::remove(path);

  SqliteRecordHistory missing("/nonexistent/vedahost.sqlite");
  EXPECT_NE(missing.RecordsBetween(1, 0, 1, 10, out), "");
}

}  // namespace
