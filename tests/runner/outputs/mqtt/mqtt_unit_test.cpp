// The MQTT publisher's parts that need no broker: payloads, commands, the
// broker URL and settings, the password file and the outbox on a real file.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runner/outputs/mqtt/mqtt_config.h"
#include "runner/outputs/mqtt/mqtt_discovery.h"
#include "runner/outputs/mqtt/mqtt_payloads.h"
#include "runner/store/mqtt_outbox.h"

using namespace vedahost;

namespace {

// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot stand in
// a function that returns one. Text that does not parse fails the test, and the caller goes on
// with whatever the reader left in the value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

TEST(MqttPayloads, DocumentMessageCarriesTheExportedDocument) {
  UnitView unit;
  unit.data_id = 7;
  unit.name = "机房 A";
  unit.completed_at = 1700000000;
  // The escapes spell 回风平均温度, and the object also holds an array, so both text and nesting have to
  // survive the trip into the message.
  const std::string text = R"({"\u56de\u98ce\u5e73\u5747\u6e29\u5ea6":23.4,"x":[1,2]})";
  unit.document = std::make_shared<const Json::Value>(Parse(text));
  const std::string payload = DocumentPayload(unit);
  // Searched in the raw payload, because parsing would turn an escaped name and a plain one into
  // the same string and hide which of them was sent.
  EXPECT_NE(payload.find("回风平均温度"), std::string::npos);
  const Json::Value message = Parse(payload);
  EXPECT_EQ(message["data_id"].asUInt(), 7u);
  EXPECT_EQ(message["name"].asString(), "机房 A");
  EXPECT_EQ(message["completed_at"].asInt64(), 1700000000);
  EXPECT_EQ(message["document"], Parse(text));
  // The sequence number is optional: without a second argument the member is absent, not zero.
  EXPECT_FALSE(message.isMember("seq"));
  EXPECT_EQ(Parse(DocumentPayload(unit, 9))["seq"].asUInt64(), 9u);
}

TEST(MqttConfigDefaults, FullDocumentsEveryFiveMinutesChangesEveryTenSeconds) {
  // Nothing has parsed or resolved this config, so the values are the struct's own defaults, in
  // seconds.
  const MqttConfig config;
  EXPECT_EQ(config.document_interval, 300);
  EXPECT_EQ(config.changes_interval, 10);
}

// A consumer's rebuild, as the fleet documentation shows it: the [path,
// value] pairs set, then the removed paths deleted.
Json::Value Apply(Json::Value document, const Json::Value& changes) {
  // Walks to the parent of the path's last step and returns a reference into the local copy, so
  // that callers can assign to or remove from it. For ["a","y"] that is the object under "a"; for
  // ["a"] it is the document itself.
  auto at = [&](const Json::Value& path) -> Json::Value& {
    Json::Value* target = &document;
    // Written as i + 1 < size because the index is unsigned: size - 1 would wrap around to a huge
    // number for an empty path.
    for (Json::ArrayIndex i = 0; i + 1 < path.size(); ++i) {
      // A string step names an object's member and a number step indexes an array; the two go
      // through different overloads of operator[].
      target = path[i].isString() ? &(*target)[path[i].asString()] : &(*target)[path[i].asUInt()];
    }
    return *target;
  };
  // In a pair, item 0 is the path and item 1 the new value. Assigning through operator[] creates a
  // member that is not there yet, which is how {"b":2} gains "c".
  for (const Json::Value& pair : changes["set"]) {
    const Json::Value& last = pair[0][pair[0].size() - 1];
    Json::Value& parent = at(pair[0]);
    if (last.isString()) {
      parent[last.asString()] = pair[1];
    } else {
      parent[last.asUInt()] = pair[1];
    }
  }
  // A message without "removed" gives a null value here, since the const operator[] adds nothing,
  // and the loop then has no rounds. The last step is taken as a member name: an array that
  // changes its length is set whole, so its elements are not removed one by one.
  for (const Json::Value& path : changes["removed"]) {
    at(path).removeMember(path[path.size() - 1].asString());
  }
  return document;
}

// The kind of every value, all the way down: Json::Value's == takes 24 and
// 24.0 as equal, a consumer does not.
std::string Kinds(const Json::Value& v) {
  // Signed and unsigned whole numbers count as one kind, as their JSON text is the same; a real
  // stays apart. With JsonCpp's type numbers {"a":24.0} gives "7a{3}" and {"a":24} gives "7a{1}".
  std::string out =
      std::to_string(static_cast<int>(v.type() == Json::uintValue ? Json::intValue : v.type()));
  if (v.isArray()) {
    for (const Json::Value& item : v) out += "[" + Kinds(item) + "]";
  } else if (v.isObject()) {
    // Member names come back sorted, so two objects with the same members give the same text in
    // whatever order they were filled.
    for (const std::string& name : v.getMemberNames()) out += name + "{" + Kinds(v[name]) + "}";
  }
  return out;
}

TEST(MqttPayloads, ChangesRebuildTheNextDocumentExactly) {
  // The expected set is JSON text exactly as the payload has to spell it, while removed is
  // compared after parsing. The pair 0.1 and 0.30000000000000004 needs 17 significant digits to
  // come back as the same double, and the 1e300 pair covers exponents and a change of sign.
  const struct {
    const char *before, *after, *set, *removed;
  } kCases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", "[]", "[]"},
      {R"({"a":23.4,"b":"x"})", R"({"a":23.5,"b":"x"})", R"([[["a"],23.5]])", "[]"},
      // A real that is a whole number stays a real; a whole number does not become one.
      {R"({"a":24.5,"n":3})", R"({"a":24.0,"n":4})", R"([[["a"],24.0],[["n"],4]])", "[]"},
      {R"({"a":2.0})", R"({"a":2730.0})", R"([[["a"],2730.0]])", "[]"},
      {R"({"a":1})", R"({"a":"1"})", R"([[["a"],"1"]])", "[]"},  // another kind, set whole
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"([[["a","y"],3]])", "[]"},
      {R"({"a":[1,2,3]})", R"({"a":[1,5,3]})", R"([[["a",1],5]])", "[]"},
      {R"({"a":[1,2]})", R"({"a":[1,2,3]})", R"([[["a"],[1,2,3]]])", "[]"},  // a new length
      {R"({"a":1,"b":2})", R"({"b":2,"c":null})", R"([[["c"],null]])", R"([["a"]])"},
      {R"({"温度":0.1})", R"({"温度":0.30000000000000004})", R"([[["温度"],0.30000000000000004]])",
       "[]"},
      {R"({"a":1e300})", R"({"a":-1.5e-300})", R"([[["a"],-1.5e-300]])", "[]"},
  };
  for (const auto& c : kCases) {
    const Json::Value before = Parse(c.before), after = Parse(c.after);
    // The full trip of a change: DiffJson finds the differences, ChangesPayload writes them under
    // a unit, a time and a sequence number, and Apply rebuilds the later document from the earlier
    // one and the parsed message.
    const std::string payload = ChangesPayload(3, 1700000010, 42, DiffJson(before, after));
    const Json::Value message = Parse(payload);
    EXPECT_EQ(message["data_id"].asUInt(), 3u) << payload;
    EXPECT_EQ(message["completed_at"].asInt64(), 1700000010) << payload;
    EXPECT_EQ(message["seq"].asUInt64(), 42u) << payload;
    // Compared as text because 24.0 and 24 are equal once parsed, and the spelling is what tells a
    // consumer which kind the value has.
    EXPECT_NE(payload.find(std::string("\"set\":") + c.set), std::string::npos) << payload;
    // A message may leave out "removed" when nothing went away; the default makes that the same as
    // an empty array.
    EXPECT_EQ(message.get("removed", Json::Value(Json::arrayValue)), Parse(c.removed)) << payload;
    const Json::Value rebuilt = Apply(before, message);
    EXPECT_EQ(rebuilt, after) << c.before << " -> " << c.after;
    // The equality above would accept a real that came back as a whole number; comparing the kinds
    // as well closes that gap.
    EXPECT_EQ(Kinds(rebuilt), Kinds(after)) << c.before << " -> " << c.after;
  }
}

TEST(MqttPayloads, AlarmEventsAndTheActiveList) {
  MqttAlarm alarm;
  alarm.data_id = 2;
  alarm.alarm_id = "05024";
  alarm.name = "电源缺相告警";
  alarm.active = true;
  // 86400 seconds are one day after the epoch, hence 1970-01-02T00:00:00Z below.
  alarm.at = 86400;
  const Json::Value event = Parse(AlarmEventPayload(alarm));
  EXPECT_EQ(event["event"].asString(), "raised");
  EXPECT_EQ(event["name"].asString(), "电源缺相告警");
  EXPECT_EQ(event["time"].asString(), "1970-01-02T00:00:00Z");
  // The active flag alone turns the same alarm's event from "raised" into "cleared".
  alarm.active = false;
  EXPECT_EQ(Parse(AlarmEventPayload(alarm))["event"].asString(), "cleared");
  // The same alarm, by now inactive, goes in twice and comes out twice: the payload neither
  // filters on active nor drops duplicates, so the caller has to hand over the right list.
  const Json::Value list = Parse(ActiveAlarmsPayload({alarm, alarm}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].isMember("event"));
  // With no alarms the message is an empty array, not null and not an empty text, so a consumer
  // can read it like any other list.
  EXPECT_EQ(Parse(ActiveAlarmsPayload({})), Json::Value(Json::arrayValue));
  // A threshold alarm's value at its signal's precision: a tenths value, one decimal.
  MqttAlarm threshold = alarm;
  threshold.alarm_id = "t1";
  threshold.name = "回风平均温度";
  threshold.value = "24.1000004";
  threshold.message = "回风平均温度 above 24";
  // Comparing with a string literal also fixes the type: the value goes out as the JSON string
  // "24.1", not as a number.
  EXPECT_EQ(Parse(AlarmEventPayload(threshold))["value"], "24.1");
  EXPECT_EQ(Parse(ActiveAlarmsPayload({threshold}))[0]["value"], "24.1");
  // Rounding touches the value alone; the message text passes through unchanged.
  EXPECT_EQ(Parse(AlarmEventPayload(threshold))["message"], "回风平均温度 above 24");
}

TEST(MqttCommands, FormsThatAreCommands) {
  // An input given as a JSON object is written out again with its members sorted, so SetValue
  // comes before signal_id. In the plain "code input" form the text after the code stays as it was
  // sent, so there signal_id stays first. An array becomes comma-separated text: [3510,1] gives
  // "3510,1". The newline at the end of a plain line is dropped.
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
  // Among the refused forms are a code with no input after it, a code given as a JSON string, an
  // array holding a negative number, an empty array, and JSON whose top level is not an object.
  for (const char* payload :
       {"", "  ", "hello", "310", "310 ", R"({"input":"1"})", R"({"code":"310","input":"1"})",
        R"({"code":206})", R"({"code":206,"input":[3510,-1]})", R"({"code":206,"input":[]})",
        "[310]", "{not json"}) {
    MqttCommand command;
    // As with the other parsers here, an empty string means success and any text is the reason for
    // the refusal.
    EXPECT_NE(ParseMqttCommand(payload, command), "") << payload;
  }
}

TEST(MqttCommands, ResultHasTheControlLineFieldsAndTheReasonWhenNotAcknowledged) {
  // The outcomes below get no code of their own, so the 310 in "control" has to come from the
  // command, as does the id that lets a sender match the result to its request.
  MqttCommand command;
  command.code = 310;
  command.id = "t1";
  ControlOutcome done;
  done.result = 0;
  done.status = 1;
  EXPECT_EQ(Parse(ResultPayload(3, command, done)),
            Parse(R"({"control":310,"result":0,"status":1,"unit":3,"id":"t1"})"));
  // Status 1 above came without a reason. With status 3 the reason goes into the message next to
  // the same fields.
  ControlOutcome refused;
  refused.result = 0;
  refused.status = 3;
  refused.reason = "out of range";
  // A null id stands for a command that had none, and the result then has no "id" member at all.
  command.id = Json::Value();
  EXPECT_EQ(Parse(ResultPayload(3, command, refused)),
            Parse(R"({"control":310,"result":0,"status":3,"unit":3,"reason":"out of range"})"));
}

TEST(MqttConfigTest, BrokerUrls) {
  // Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts. A slash at the end is
  // dropped, and an IPv6 address loses its brackets, so "[::1]:9883" gives host ::1 and port 9883.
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
  for (const auto& c : kGood) {
    MqttConfig config;
    EXPECT_EQ(ParseMqttUrl(c.url, config), "") << c.url;
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.tls, c.tls);
  }
  // Ports 0 and 70000 lie outside 1 to 65535. A colon with no port after it is refused instead of
  // falling back to the default, and so is a user name or password inside the URL.
  for (const char* url :
       {"", "tcp://broker:1883", "broker:1883", "mqtt://", "mqtt://:1883", "mqtt://broker:0",
        "mqtt://broker:70000", "mqtt://broker:", "mqtt://user:pw@broker", "mqtt://[::1"}) {
    MqttConfig config;
    EXPECT_NE(ParseMqttUrl(url, config), "") << url;
  }
}

TEST(MqttConfigTest, TopicLevels) {
  // CheckTopicLevel returns an empty string for a level that can be used, otherwise the reason.
  EXPECT_EQ(CheckTopicLevel("plant-7"), "");
  EXPECT_EQ(CheckTopicLevel("机房A"), "");
  EXPECT_EQ(CheckTopicLevel("\xF0\x9F\x98\x80 \xEF\xBF\xBD"), "");  // U+1F600, U+FFFD
  // MQTT puts a two-byte length before a string, so 65,535 bytes is the longest one that can be
  // sent; the table below holds the same text one byte longer.
  EXPECT_EQ(CheckTopicLevel(std::string(65535, 'x')), "");
  // The level and the part of the one line that says why.
  const struct {
    // The entry with U+0000 states its length, 3, because a string made from the bare literal
    // would end at the zero byte.
    std::string level, why;
  } kBad[] = {
      {"", "is empty"},
      {"a/b", "'a/b' holds '/'"},
      {"a+", "holds '+'"},
      {"#", "holds '#'"},
      {std::string("a\0b", 3), "'a\\u0000b' holds U+0000"},
      {"a\x01", "control character U+0001"},
      {"a\xC2\x9F", "control character U+009F"},
      {"a\xFF", "'a\\xFF' is not valid UTF-8 (byte 0xFF at offset 1)"},
      {"a\xC0\xAF", "byte 0xC0"},          // an overlong '/'
      {"a\xE0\x80\xAF", "byte 0xE0"},      // another
      {"a\xED\xA0\x80", "byte 0xED"},      // a surrogate
      {"a\xF4\x90\x80\x80", "byte 0xF4"},  // past U+10FFFF
      {"a\xE6\x9C", "byte 0xE6"},          // cut short
      {"a\xEF\xBF\xBF", "non-character U+FFFF"},
      {"a\xEF\xBF\xBE", "non-character U+FFFE"},
      {"a\xEF\xB7\x90", "non-character U+FDD0"},
      {"a\xF4\x8F\xBF\xBF", "non-character U+10FFFF"},
      {std::string(65536, 'x'),
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' (65536 bytes) is longer"},
  };
  for (const auto& c : kBad) {
    const std::string why = CheckTopicLevel(c.level);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The reason quotes the level it refuses, so a level of 65,536 bytes has to be cut to its
    // beginning and its size for the line to stay short.
    EXPECT_LT(why.size(), 200u) << why;
  }
}

// Text from outside on a log line: nothing in it may end the line (a forged
// line after it), whatever bytes it holds.
TEST(MqttConfigTest, TextForALogLineStaysOnOneLine) {
  const struct {
    std::string text, shown;
  } kCases[] = {
      {"3510,1", "3510,1"},
      {"3510,1\nvedahost: mqtt: forged", "3510,1\\u000Avedahost: mqtt: forged"},
      {"a\r\tb\x7F", "a\\u000D\\u0009b\\u007F"},
      {"a\xC2\x85!", "a\\u0085!"},                         // NEL
      {"a\xE2\x80\xA8\xE2\x80\xA9!", "a\\u2028\\u2029!"},  // line, paragraph separators
      {"a\xFF!", "a\\xFF!"},
      {"回风温度", "回风温度"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TextForLine(c.text), c.shown);
    // The limit of 100 is longer than any text in the table, so here quoting adds the marks and
    // cuts nothing.
    EXPECT_EQ(QuotedForLine(c.text, 100), "'" + c.shown + "'");
  }
  // The limit counts characters while the size in brackets counts bytes: two of the seven
  // characters are shown, and seven characters of three bytes each make 21.
  EXPECT_EQ(QuotedForLine("回风温度设定值", 2), "'回风...' (21 bytes)");
}

// Against the client library's own check of MQTT strings, as a peer: every
// code point on its own, and short runs of bytes around the edges of UTF-8.
TEST(MqttConfigTest, TextChecksAgreeWithTheClientLibrary) {
  // The library gets pointer and length, so a zero byte inside the text is judged like any other
  // and does not end it.
  const auto library_takes = [](const std::string& text) {
    return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
  };
  // Encodes a code point by its size alone, without refusing surrogates, because the comparison
  // needs those sequences too. U+56DE becomes E5 9B 9E, and the surrogate U+D800 becomes ED A0 80.
  const auto encode = [](unsigned point) {
    std::string out;
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
  };
  int disagreements = 0;
  const auto compare = [&](const std::string& text) {
    const std::string why = CheckMqttText(text);
    // Refused for a reason found here, not by the library's check alone.
    const bool ours = why.empty();
    const bool generic = why.find("not text an MQTT broker takes") != std::string::npos;
    // Counts as a disagreement when the verdicts differ, and also when the text is refused with
    // nothing but the general reason, even though both sides then refuse it.
    if (ours != library_takes(text) || generic) {
      // Reports the first ten in detail; the loops below make more than a million comparisons, and
      // one broken rule could otherwise flood the output. The count goes on and is checked at the
      // end.
      if (++disagreements <= 10) ADD_FAILURE() << ShownText(text) << ": " << why;
    }
  };
  // The letters on both sides show whether the check picks up again at the right byte after the
  // character and does not swallow its neighbour.
  for (unsigned point = 0; point <= 0x10FFFF; ++point) compare("a" + encode(point) + "z");
  // Every one- and two-byte string, and three-byte strings that start
  // with a lead byte of three or four.
  for (unsigned a = 0; a < 256; ++a) {
    compare(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      // The braces make a string of exactly these two bytes, zero bytes included.
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      compare(two);
      // Leads below 0xE0 begin sequences of at most two bytes, which the two-byte strings have
      // covered by now.
      if (a < 0xE0) continue;
      // The third byte is taken at the edges of the continuation range 0x80 to 0xBF, just outside
      // it and near its middle. With 32 lead bytes and 256 second bytes that makes 65,536 strings.
      for (unsigned c : {0x00u, 0x7Fu, 0x80u, 0x9Fu, 0xA0u, 0xBFu, 0xC0u, 0xFFu}) {
        compare(two + static_cast<char>(c));
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(MqttConfigTest, PrefixesAndSites) {
  // The reason has to name the setting that was given: a bad site is reported as the site name,
  // not as the prefix or client id made from it. A slash at the end of a prefix is tolerated, but
  // "/" alone leaves nothing and is refused as empty.
  const struct {
    std::string site, prefix, client_id;
    std::string why;  // empty: taken
  } kCases[] = {
      {"plant7", "", "", ""},
      {"工厂七", "", "", ""},
      {"plant7", "vedadud/三楼/", "", ""},
      {"plant7", "/leading/slash", "", ""},
      {"plant7", "a$b", "", ""},
      {"plant7", "$SYS/x", "", "the topic prefix '$SYS/x' starts with '$'"},
      {"plant7", "$share/g/x", "", "starts with '$'"},
      {"plant7", "a/+/b", "", "holds '+' or '#'"},
      {"plant7", "a/#", "", "holds '+' or '#'"},
      {"plant7", "/", "", "the topic prefix is empty"},
      {"plant7", "a\xEF\xBF\xBF", "", "the topic prefix 'a\\uFFFF' holds the non-character"},
      {"plant7", "a\xFE", "", "the topic prefix 'a\\xFE' is not valid UTF-8"},
      {"plant7", std::string(65528, 'p'), "", ""},  // "<prefix>/status" is 65,535 bytes
      {"plant7", std::string(65529, 'p'), "", "(65536 bytes) would be longer"},
      {"s\xEF\xBF\xBF", "", "", "the site name 's\\uFFFF' holds the non-character U+FFFF"},
      {"\xFF", "", "", "the site name '\\xFF' is not valid UTF-8"},
      {std::string(70000, 's'), "", "", "the site name 'ssss"},
      {"plant7", "", "id\xC0\xAF", "the client id 'id\\xC0\\xAF' is not valid UTF-8"},
      {"plant7", "", std::string(65536, 'i'), "the client id 'iiii"},
  };
  for (const auto& c : kCases) {
    MqttConfig config;
    // A plain, valid URL in every case, so that a refusal can come only from the site, the prefix
    // or the client id.
    config.url = "mqtt://b";
    config.site = c.site;
    config.prefix = c.prefix;
    config.client_id = c.client_id;
    std::string warning;
    const std::string why = ResolveMqttConfig(config, warning);
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << ShownText(c.prefix);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      // A search from the back limited to position 0 is a "starts with" test: every refusal
      // carries the "mqtt: " mark.
      EXPECT_EQ(why.rfind("mqtt: ", 0), 0u) << why;
    }
  }
}

// Gives a test its own new folder and removes it with its contents afterwards, so that password
// files and outbox databases of different tests do not meet.
class MqttFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/vedahost-mqtt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its mode changes.
    std::ofstream(path) << text;
    // Set explicitly, since the mode of a newly created file depends on the umask and the password
    // file test needs exact bits.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string folder_;
};

TEST_F(MqttFiles, SiteObjectTakesItsKeysAndRefusesOthers) {
  MqttConfig config;
  const Json::Value mqtt =
      Parse(R"({"url":"mqtts://b:8884","site":"s","password_file":"pw","ca_file":"ca.pem",
                "document_interval":0,"changes_interval":2.5,"commands":true,"outbox_mb":1.5})");
  ASSERT_EQ(ParseMqttObject(mqtt, "/etc/site", config), "");
  EXPECT_EQ(config.port, 8884);
  EXPECT_TRUE(config.tls);
  // Relative file names are taken from the folder given as the second argument, so "pw" becomes
  // /etc/site/pw whatever the working directory is.
  EXPECT_EQ(config.password_file, "/etc/site/pw");
  EXPECT_EQ(config.ca_file, "/etc/site/ca.pem");
  EXPECT_EQ(config.document_interval, 0);
  EXPECT_EQ(config.changes_interval, 2.5);
  EXPECT_TRUE(config.commands);
  EXPECT_EQ(config.outbox_mb, 1.5);
  // A mistyped key such as "changes_intervall" is an error and is not ignored, as the setting
  // would otherwise quietly keep its default. Values of the wrong type are refused too, and so is
  // 86401 seconds, one more than a day.
  for (const char* bad : {R"({"urll":"mqtt://b"})", R"({"url":5})", R"({"url":"http://b"})",
                          R"({"document_interval":-1})", R"({"changes_interval":"10"})",
                          R"({"changes_interval":86401})", R"({"changes_intervall":1})",
                          R"({"commands":"yes"})", "[1]"}) {
    MqttConfig c;
    EXPECT_NE(ParseMqttObject(Parse(bad), "", c), "") << bad;
  }
}

TEST(MqttDiscoveryConfig, SiteObjectKeyAndResolve) {
  // "discovery": a prefix, true for the hubs' default, false for none.
  const struct {
    // A missing key and false both leave the prefix empty, which means no discovery. An empty
    // string is refused, so it cannot be used as another way to say false.
    const char* object;
    const char* prefix;  // null: refused
  } cases[] = {
      {R"({"discovery":"hub/disc"})", "hub/disc"},
      {R"({"discovery":true})", "homeassistant"},
      {R"({"discovery":false})", ""},
      {R"({})", ""},
      {R"({"discovery":""})", nullptr},
      {R"({"discovery":1})", nullptr},
      {R"({"discovery":["x"]})", nullptr},
  };
  for (const auto& c : cases) {
    MqttConfig config;
    const std::string why = ParseMqttObject(Parse(c.object), "", config);
    if (c.prefix == nullptr) {
      EXPECT_NE(why, "") << c.object;
    } else {
      EXPECT_EQ(why, "") << c.object;
      EXPECT_EQ(config.discovery_prefix, c.prefix) << c.object;
    }
  }
  // A prefix a broker would not take is refused at start, naming discovery.
  for (const char* bad : {"$SYS/ha", "ha/+", "ha/#"}) {
    // The prefix is set directly, without ParseMqttObject, so that the refusal has to come from
    // ResolveMqttConfig.
    MqttConfig config;
    config.url = "mqtt://127.0.0.1";
    config.site = "s";
    config.discovery_prefix = bad;
    std::string warning;
    const std::string why = ResolveMqttConfig(config, warning);
    EXPECT_NE(why.find("discovery"), std::string::npos) << bad << ": " << why;
  }
}

TEST(MqttDiscoveryConfig, NodeIdsHoldOnlyTopicSafeCharactersAndStayApart) {
  // A site made of permitted characters stays readable: its own text, an underscore and the unit's
  // number.
  EXPECT_EQ(DiscoveryNodeId("plant7", 3), "plant7_3");
  EXPECT_EQ(DiscoveryNodeId("plant-7_b", 12), "plant-7_b_12");
  // Sites that differ only in characters a node id cannot hold stay apart.
  const std::string a = DiscoveryNodeId("厂区A", 1), b = DiscoveryNodeId("厂区B", 1),
                    c = DiscoveryNodeId("plant.7", 1), d = DiscoveryNodeId("plant 7", 1);
  for (const std::string& id : {a, b, c, d}) {
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << id;
  }
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  // Replacing the dot with an underscore would give plant_7_1 for both sites and let their
  // entities overwrite each other, so an altered site has to carry something more than the
  // replacement.
  EXPECT_NE(c, DiscoveryNodeId("plant_7", 1));
}

TEST(MqttDiscoveryConfig, SwitchPayloadsAreCommandsInTheUnitsOnOffShape) {
  // Mode 1 takes the bare signal id, the other modes a JSON object with it.
  const struct {
    bool bare;
    const char* on_input;
    const char* off_input;
  } cases[] = {
      {true, "140800280010", "140800300010"},
      {false, R"({"signal_id":"140800280010"})", R"({"signal_id":"140800300010"})"},
  };
  for (const auto& c : cases) {
    MqttConfig config;
    config.site = "s";
    config.prefix = "vedadud/s";
    config.discovery_prefix = "homeassistant";
    config.commands = true;
    std::vector<DiscoveryMessage> messages;
    // Unit 7 on site "s" has the node id s_7, which is part of the switch topic looked for below;
    // the empty second field is the unit's name.
    ASSERT_EQ(DiscoveryMessages(config, {7, "", "vedadud/s/7", c.bare}, messages), "");
    int switches = 0;
    for (const DiscoveryMessage& m : messages) {
      if (m.topic != "homeassistant/switch/s_7/on_off/config") continue;
      ++switches;
      const Json::Value entity = Parse(m.payload);
      EXPECT_EQ(entity["command_topic"].asString(), "vedadud/s/7/set");
      // The payloads a hub would send go through ParseMqttCommand, the parser for command
      // messages, so the test fails if discovery announces a text that is not a command.
      for (const auto& [key, input] :
           {std::pair<const char*, const char*>{"payload_on", c.on_input},
            {"payload_off", c.off_input}}) {
        MqttCommand command;
        ASSERT_EQ(ParseMqttCommand(entity[key].asString(), command), "") << key;
        EXPECT_EQ(command.code, 320) << key;
        EXPECT_EQ(command.input, input) << key;
      }
    }
    // The checks in the loop do not run when no topic matches. The count makes a missing switch,
    // or a second one, a failure.
    EXPECT_EQ(switches, 1) << c.bare;
  }
}

TEST_F(MqttFiles, PasswordFile) {
  std::string user, password, warning;
  // The user ends at the first colon and the rest of the line is the password, so later colons and
  // spaces belong to it. The carriage return is stripped, and the second line is not read.
  ASSERT_EQ(ReadMqttCredentials(Write("pw", "site:pa:ss word\r\nignored\n", 0600), user, password,
                                warning),
            "");
  EXPECT_EQ(user, "site");
  EXPECT_EQ(password, "pa:ss word");
  EXPECT_EQ(warning, "");
  // A file that others can read is still used; the mode brings a warning and not an error.
  ASSERT_EQ(ReadMqttCredentials(Write("open", "site:x\n", 0644), user, password, warning), "");
  EXPECT_NE(warning.find("chmod 600"), std::string::npos);
  // An empty first line and a missing file are errors, since neither yields any credentials.
  EXPECT_NE(ReadMqttCredentials(Write("empty", "\n", 0600), user, password, warning), "");
  EXPECT_NE(ReadMqttCredentials(folder_ + "/missing", user, password, warning), "");
}

TEST_F(MqttFiles, ResolveFillsTheDefaultsFromTheSite) {
  MqttConfig config;
  config.url = "mqtt://b";
  config.site = "plant7";
  std::string warning;
  ASSERT_EQ(ResolveMqttConfig(config, warning), "");
  // Prefix and client id were left empty, so both are derived from the site.
  EXPECT_EQ(config.prefix, "vedadud/plant7");
  EXPECT_EQ(config.client_id, "vedahost-plant7");
  MqttConfig bad_site;
  bad_site.url = "mqtt://b";
  // A slash would turn the site into two topic levels and shift the ones after it.
  bad_site.site = "a/b";
  EXPECT_NE(ResolveMqttConfig(bad_site, warning), "");
  MqttConfig cert_without_tls;
  cert_without_tls.url = "mqtt://b";
  // The certificate is a file that exists, so its absence cannot be the cause of the refusal.
  cert_without_tls.cert_file = Write("c.pem", "x", 0600);
  EXPECT_NE(ResolveMqttConfig(cert_without_tls, warning), "");
}

// Documents are retained, so that a new subscriber gets the latest one at once; events are not, as
// an old one would look new. The topics are 10 and 12 bytes long, which the sizes in the
// MqttWaiting test depend on.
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
  // After takes the id to continue from and the most messages to return. Ids in the outbox are
  // above 0, so 0 starts at the oldest.
  for (const auto& m : outbox.After(0, 1000)) out.push_back(m.payload);
  return out;
}

TEST_F(MqttFiles, OutboxKeepsOrderAcrossARestart) {
  const std::string path = folder_ + "/history.sqlite";
  using K = MqttOutbox::Kind;
  {
    // The inner scope ends this outbox before the next one opens the same file, which stands for
    // the restart.
    MqttOutbox outbox;
    ASSERT_EQ(outbox.Open(path, 1000000), "");
    ASSERT_EQ(outbox.Add({Message(K::kEvent, "e1"), Message(K::kDocument, "d1")}), "");
    ASSERT_EQ(outbox.Add({Message(K::kEvent, "e2")}), "");
    // Takes the oldest message, e1, and removes it by its id, as is done for one that has been
    // delivered.
    const auto first = outbox.After(0, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(outbox.Remove({first[0].id}), "");
  }
  MqttOutbox outbox;
  ASSERT_EQ(outbox.Open(path, 1000000), "");
  // Events and documents share one order, that of adding; the kind does not sort them.
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"d1", "e2"}));
  EXPECT_EQ(outbox.Count(), 2u);
  // The two payloads of two bytes each: the outbox does not count topics, whereas MqttWaiting
  // does.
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
  // The three payloads make 12 bytes against a limit of 10. Dropping d1.. brings them to 8, so the
  // newer document can stay.
  ASSERT_EQ(outbox.Add({Message(K::kDocument, "d1.."), Message(K::kEvent, "e1.."),
                        Message(K::kDocument, "d2..")}),
            "");
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1..", "d2.."}));
  // Reading the count also resets it, so a drop is reported once.
  EXPECT_EQ(outbox.TakeDropped(), 1u);
  EXPECT_EQ(outbox.TakeDropped(), 0u);
  // Events alone may pass the limit: none is ever dropped.
  ASSERT_EQ(outbox.Add({Message(K::kEvent, "e2.."), Message(K::kEvent, "e3..")}), "");
  // The two new events bring the 8 bytes to 16. Dropping d2.. leaves 12, still past the limit, but
  // no document is left to go.
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1..", "e2..", "e3.."}));
  EXPECT_EQ(outbox.TakeDropped(), 1u);
  EXPECT_EQ(outbox.Bytes(), 12u);
}

TEST_F(MqttFiles, OutboxMakesRoomFromTheOldestDocumentsOnly) {
  using K = MqttOutbox::Kind;
  MqttOutbox outbox;
  ASSERT_EQ(outbox.Open(folder_ + "/history.sqlite", 1000000), "");
  ASSERT_EQ(outbox.Add({Message(K::kDocument, "d1.."), Message(K::kEvent, "e1.."),
                        Message(K::kDocument, "d2.."), Message(K::kDocument, "d3..")}),
            "");
  // MakeRoom sets this anew at each call and does not add to it: the same variable reads 2, then
  // 1, then 0.
  std::uint64_t dropped = 0;
  // 6 bytes take the two oldest documents (4 bytes each).
  ASSERT_EQ(outbox.MakeRoom(6, dropped), "");
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1..", "d3.."}));
  EXPECT_EQ(outbox.TakeDropped(), 0u);  // not the limit's doing
  // More than the documents hold: every document, no event.
  ASSERT_EQ(outbox.MakeRoom(100, dropped), "");
  EXPECT_EQ(dropped, 1u);
  ASSERT_EQ(outbox.MakeRoom(100, dropped), "");
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(Payloads(outbox), (std::vector<std::string>{"e1.."}));
  EXPECT_FALSE(outbox.Full());
  EXPECT_TRUE(outbox.DiskHasRoom(1));
  // 2^62 bytes are more than any disk here has free, so the answer has to be no.
  EXPECT_FALSE(outbox.DiskHasRoom(std::uint64_t{1} << 62));
  MqttOutbox memory;
  ASSERT_EQ(memory.Open(":memory:", 10), "");
  // An outbox in memory has no disk that could fill up, so the same size is accepted.
  EXPECT_TRUE(memory.DiskHasRoom(std::uint64_t{1} << 62));
}

// The same view for messages held in memory, oldest first; Messages returns them all, with no id
// to continue from.
std::vector<std::string> Payloads(const MqttWaiting& waiting) {
  std::vector<std::string> out;
  for (const auto& m : waiting.Messages()) out.push_back(m.payload);
  return out;
}

TEST(MqttWaitingTest, PastItsBoundDocumentsGoBeforeEventsAndLostEventsAreCounted) {
  using K = MqttOutbox::Kind;
  // Topic and payload count: an event here is 12 bytes, a document 14.
  MqttWaiting waiting(30);
  // e1 takes 12 bytes and d1 takes 14, which makes 26 and stays within the bound of 30.
  waiting.Add(Message(K::kEvent, "e1"));
  waiting.Add(Message(K::kDocument, "d1"));
  EXPECT_EQ(waiting.Bytes(), 26u);
  waiting.Add(Message(K::kEvent, "e2"));  // 38: the document goes
  // Without the document 24 bytes remain. It went although e1 is older, because the kind counts
  // before the age.
  EXPECT_EQ(Payloads(waiting), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(waiting.TakeDroppedDocuments(), 1u);
  EXPECT_EQ(waiting.TakeLostEvents(), 0u);
  waiting.Add(Message(K::kEvent, "e3"));  // 36: no document left, the oldest event goes
  EXPECT_EQ(Payloads(waiting), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(waiting.TakeLostEvents(), 1u);
  EXPECT_EQ(waiting.TakeLostEvents(), 0u);
  // Counts the events held now; the lost one is not among them.
  EXPECT_EQ(waiting.Events(), 2u);
  // Ids tell memory from the outbox (negative) and fall with each message.
  const auto messages = waiting.Messages();
  EXPECT_LT(messages[0].id, 0);
  EXPECT_LT(messages[1].id, messages[0].id);
  waiting.Remove(messages[0].id);
  waiting.Remove(messages[0].id);  // gone already: nothing happens
  EXPECT_EQ(Payloads(waiting), (std::vector<std::string>{"e3"}));
  waiting.Add(Message(K::kDocument, "d2"));
  // Drops the documents on request, although 26 bytes are within the bound, and returns how many
  // went.
  EXPECT_EQ(waiting.DropDocuments(), 1u);
  EXPECT_EQ(Payloads(waiting), (std::vector<std::string>{"e3"}));
  EXPECT_EQ(waiting.Bytes(), 12u);
  // The newest stays, whatever its size.
  waiting.Add(Message(K::kEvent, std::string(100, 'e')));
  // This event takes 110 bytes, far past the bound of 30. e3 makes way and is counted as lost, but
  // the new one is kept, or an oversized message could never be sent.
  EXPECT_EQ(waiting.Messages().size(), 1u);
  EXPECT_EQ(waiting.TakeLostEvents(), 1u);
  waiting.Clear();
  EXPECT_TRUE(waiting.Empty());
  EXPECT_EQ(waiting.Bytes(), 0u);
}

}  // namespace
