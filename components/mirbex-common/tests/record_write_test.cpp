#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "record_fixtures.hpp"

namespace mirbex::common::record_test {
namespace {

Sample minimal() {
  Sample s;
  s.name = "n";
  s.size = 3;
  s.color = Color::Green;
  s.ratio = 1.5;
  return s;
}

TEST(RecordWrite, TextFollowsDeclarationOrderAndPresenceRules) {
  Sample s = minimal();
  EXPECT_EQ(
      record::write_text(s),
      R"({"name":"n","note":null,"size":3,"color":"green","ratio":1.5,"items":[],"env":{},"offset":0})");

  s.tags = {"a"};
  s.flag = true;
  s.description = record::TriState<std::string>::null();
  s.hidden = "h";
  s.items = {{"i", 2}};
  s.env = {{"B", "2"}, {"A", "1"}};
  s.offset = -4;
  EXPECT_EQ(
      record::write_text(s),
      R"({"name":"n","note":null,"size":3,"tags":["a"],"color":"green","flag":true,"description":null,)"
      R"("hidden":"h","ratio":1.5,"items":[{"name":"i","count":2}],"env":{"A":"1","B":"2"},"offset":-4})");
}

TEST(RecordWrite, JsonValueHasSortedKeysAndSameOmissions) {
  const Sample s = minimal();
  EXPECT_EQ(
      json::to_text(record::write_json(s)),
      R"({"color":"green","env":{},"items":[],"name":"n","note":null,"offset":0,"ratio":1.5,"size":3})");

  const Progress p{"node", "download", "50%"};
  EXPECT_EQ(record::write_text(p), R"({"resource":"node","phase":"download","message":"50%"})");
  EXPECT_EQ(json::to_text(record::write_json(p)),
            R"({"message":"50%","phase":"download","resource":"node"})");
}

TEST(RecordWrite, TaggedUnionPutsTheTagFirstInText) {
  const Transport stdio = Stdio{"run", {}, {}};
  EXPECT_EQ(record::write_text(stdio), R"({"type":"stdio","command":"run","args":[],"env":{}})");
  EXPECT_EQ(json::to_text(record::write_json(stdio)),
            R"({"args":[],"command":"run","env":{},"type":"stdio"})");
  const Server server{"1", "s", Http{"u", {{"K", "v"}}}};
  EXPECT_EQ(record::write_text(server),
            R"({"id":"1","name":"s","transport":{"type":"http","url":"u","headers":{"K":"v"}}})");
}

TEST(RecordWrite, WhatIsWrittenReadsBack) {
  Sample s = minimal();
  s.description = std::string("d");
  s.items = {{"x", 1}, {"y", 2}};
  s.note = "with \"quotes\"\n";
  auto back = record::read_text<Sample>(record::write_text(s));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->items, s.items);
  EXPECT_EQ(back->note, s.note);
  EXPECT_EQ(back->description.value(), "d");
  auto from_json = record::read_json<Sample>(record::write_json(s));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().message;
  EXPECT_EQ(from_json->items, s.items);

  const Transport t = Stdio{"c", {"a"}, {{"E", "1"}}};
  auto t_back = record::read_json<Transport>(record::write_json(t));
  ASSERT_TRUE(t_back.has_value());
  EXPECT_EQ(std::get<Stdio>(*t_back).env.at("E"), "1");
}

}  // namespace
}  // namespace mirbex::common::record_test
