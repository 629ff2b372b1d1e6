// Rendering into the document of earlier rounds: the result is the document a
// fresh rendering of the same record gives, whatever the document held.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "driver/document_renderer.h"

namespace {

std::string Text(const Json::Value& doc) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, doc);
}

// Registers and bits that take, round by round, every kind of value a member
// can show: 0, 1 and other states, set and clear flags, tenths and whole values.
vedadud_Data_t RandomRecord(std::mt19937& random) {
  vedadud_Data_t record;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
  std::uniform_int_distribution<int> pick(0, 3);
  for (std::size_t i = 0; i < sizeof record; ++i) {
    const int kind = pick(random);
    bytes[i] = static_cast<unsigned char>(kind == 3 ? random() : kind);
  }
  return record;
}

std::string Fresh(const vedadud_Data_t& record) {
  Json::Value doc;
  vedadud_document::Render(record, doc);
  return Text(doc);
}

TEST(DocumentRerendering, EachRoundGivesWhatAFreshRenderingGives) {
  std::mt19937 random(21);
  Json::Value doc;
  for (int round = 0; round < 200; ++round) {
    const vedadud_Data_t record = RandomRecord(random);
    vedadud_document::Render(record, doc);
    ASSERT_EQ(Text(doc), Fresh(record)) << "round " << round;
  }
}

// A unit's record from round to round: a few registers and bits change, the
// rest hold, sometimes nothing changes, sometimes a change is undone.
TEST(DocumentRerendering, AMemoWritesWhatAFreshRenderingGivesAsRecordsDrift) {
  std::mt19937 random(23);
  std::uniform_int_distribution<std::size_t> position(0, sizeof(vedadud_Data_t) - 1);
  std::uniform_int_distribution<int> changes(0, 6);
  vedadud_Data_t record = RandomRecord(random);
  Json::Value doc;
  vedadud_document::RenderMemo memo;
  for (int round = 0; round < 400; ++round) {
    vedadud_Data_t before = record;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (int n = changes(random); n > 0; --n) {
      bytes[position(random)] = static_cast<unsigned char>(random() % 3);
    }
    if (round % 50 == 49) record = before;  // a change undone in the next round
    vedadud_document::Render(record, doc, memo);
    ASSERT_EQ(Text(doc), Fresh(record)) << "round " << round;
  }
}

TEST(DocumentRerendering, AMemoIsLeftWhenItsDocumentIsNotTheOneItDescribes) {
  std::mt19937 random(29);
  vedadud_document::RenderMemo memo;
  Json::Value first;
  vedadud_document::Render(RandomRecord(random), first, memo);
  // Another document through the same memo, then one given members by others
  // (and the memo forgotten, as the contract asks), then the first again.
  Json::Value second;
  const vedadud_Data_t record = RandomRecord(random);
  vedadud_document::Render(record, second, memo);
  EXPECT_EQ(Text(second), Fresh(record));
  second["配置的信号"] = 1;
  second.removeMember("开/关机");
  memo.Forget();
  const vedadud_Data_t next = RandomRecord(random);
  vedadud_document::Render(next, second, memo);
  Json::Value expected;
  vedadud_document::Render(next, expected);
  expected["配置的信号"] = 1;
  EXPECT_EQ(Text(second), Text(expected));
  vedadud_document::Render(next, first, memo);
  EXPECT_EQ(Text(first), Fresh(next));
}

TEST(DocumentRerendering, MembersOfOtherTypesAndOtherKeysAreHandled) {
  std::mt19937 random(5);
  const vedadud_Data_t record = RandomRecord(random);
  struct Case {
    const char* what;
    const char* key;
    Json::Value held;
  };
  const Case cases[] = {
      {"a number where a text goes", "开/关机", Json::Value(3.5)},
      {"a text where a number goes", "回风温度设定值", Json::Value("text")},
      {"an object where a text goes", "过滤网堵塞", Json::Value(Json::objectValue)},
      {"a number for the alert flags", "AlertArray", Json::Value(7)},
      {"a number for the update time", "更新时间", Json::Value(1)},
  };
  for (const Case& c : cases) {
    Json::Value doc;
    vedadud_document::Render(record, doc);
    doc[c.key] = c.held;
    doc["配置的信号"] = Json::Value();  // a member no rendering writes: kept
    doc["\x01"] = 1;                    // one before every key
    doc["\xff"] = 2;                    // one after every key
    vedadud_document::Render(record, doc);
    Json::Value expected;
    vedadud_document::Render(record, expected);
    expected["配置的信号"] = Json::Value();
    expected["\x01"] = 1;
    expected["\xff"] = 2;
    EXPECT_EQ(Text(doc), Text(expected)) << c.what;
  }
}

TEST(DocumentRerendering, ADocumentReadFromTextIsRenderedIntoAsItsOwn) {
  // Its keys and texts are copies, not the signal table's own: each must be
  // found by its bytes and rewritten with the next record's values.
  std::mt19937 random(11);
  Json::Value doc;
  Json::CharReaderBuilder reader;
  std::string errors;
  const std::string text = Fresh(RandomRecord(random));
  std::istringstream in(text);
  ASSERT_TRUE(Json::parseFromStream(reader, in, &doc, &errors)) << errors;
  for (int round = 0; round < 20; ++round) {
    const vedadud_Data_t record = RandomRecord(random);
    vedadud_document::Render(record, doc);
    ASSERT_EQ(Text(doc), Fresh(record)) << "round " << round;
  }
}

TEST(DocumentRerendering, ADocumentThatIsNoObjectIsRefused) {
  std::mt19937 random(7);
  Json::Value doc(Json::arrayValue);
  EXPECT_THROW(vedadud_document::Render(RandomRecord(random), doc), Json::LogicError);
}

}  // namespace
