/*
 * Pins down how records are turned into text and into JSON values, and that both forms can be read
 * back. write_text keeps a type's own field order, while the value from write_json prints through
 * json::to_text with its keys sorted, so most tests check the same record twice with different
 * expected strings. The expected strings are exact, so a change in field order, omission rules or
 * error wording fails here. The record types come from the shared fixtures, and minimal() supplies
 * the Sample that several tests start from.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "record_fixtures.hpp"

namespace mirbex::common::record_test {
namespace {

// Sets four members and leaves the others at their defaults. The tests rely on that: in the
// output, note appears as null and items, env and offset appear with default values, while tags,
// flag, description and hidden are absent.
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
  // An explicit null differs from an untouched description: this one is written as null, whereas
  // the untouched one above left no key at all.
  s.description = record::TriState<std::string>::null();
  s.hidden = "h";
  s.items = {{"i", 2}};
  // B is given before A, but the expected text has A first: entries come out in key order, not in
  // the order given.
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
  // The tag is written ahead of the alternative's own fields in text. In the JSON value it is
  // sorted like other keys, so type lands after env.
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
  // The quotes and the newline must be escaped on writing and restored on reading for this note to
  // compare equal.
  s.note = "with \"quotes\"\n";
  auto back = record::read_text<Sample>(record::write_text(s));
  // ASSERT leaves the test on failure, so the dereferences below never touch a result that holds
  // an error.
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

TEST(RecordWrite, RecordsWithoutFields) {
  EXPECT_EQ(record::write_text(Nothing{}), "{}");
  const Outcome none = Nothing{};
  EXPECT_EQ(record::write_text(none), R"({"kind":"none"})");
  EXPECT_EQ(json::to_text(record::write_json(none)), R"({"kind":"none"})");
  // All three inputs select Nothing: the plain object, an object with an extra key x, which is
  // ignored, and the array form holding just the tag.
  for (const char* text : {R"({"kind":"none"})", R"({"kind":"none","x":1})", R"(["none"])"}) {
    auto back = record::read_text<Outcome>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(back->index(), 0u) << text;
  }
  auto long_array = record::read_text<Outcome>(R"(["none",1])");
  ASSERT_FALSE(long_array.has_value());
  // The length counts what is left after the tag, so ["none",1] gives 1 and not 2. Column 10 is
  // the closing bracket.
  EXPECT_EQ(long_array.error().message,
            "invalid length 1, expected fewer elements in array at line 1 column 10");
  auto bare = record::read_json<Nothing>(Json(1));
  ASSERT_FALSE(bare.has_value());
  // Reading from a Json value instead of text leaves no position to report, so the message has no
  // line or column.
  EXPECT_EQ(bare.error().message, "invalid type: integer `1`, expected struct Nothing");
}

// GCC 12 at -O2 sees through the nested aggregate temporaries below and warns
// about string members it believes uninitialised or out of bounds; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(RecordWrite, FlattenedMemberStandsInPlace) {
  WithItem w{"i", {"n", 2}, "x"};
  EXPECT_EQ(record::write_text(w), R"({"id":"i","name":"n","count":2,"note":"x"})");
  EXPECT_EQ(json::to_text(record::write_json(w)), R"({"count":2,"id":"i","name":"n","note":"x"})");
  // Without a note the key disappears here, unlike the note of Sample, which is written as null.
  w.note.reset();
  EXPECT_EQ(record::write_text(w), R"({"id":"i","name":"n","count":2})");

  // The flattened fields count and name stand apart, with note and id between them, so the reader
  // has to gather them from anywhere in the outer object.
  auto back = record::read_text<WithItem>(R"({"count":2,"note":"x","id":"i","name":"n"})");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, (WithItem{"i", {"n", 2}, "x"}));
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"id":"i","name":"n"})", "missing field `count` at line 1 column 21"},
      {R"({"id":"i","name":"n","count":1,"name":"m"})", "duplicate field `name` at line 1 column 37"},
      {R"({"name":"n","count":1})", "missing field `id` at line 1 column 22"},
  };
  // A missing field is known only at the closing brace, hence columns 21 and 22, the lengths of
  // those texts. The duplicate is reported at column 37, the end of the second name key, before
  // its value is read.
  for (const auto& c : refused) {
    auto r = record::read_text<WithItem>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // The array form gives the member one element of its own.
  auto array = record::read_text<WithItem>(R"(["i",["n",2],null])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  // In an object name and count sit beside id, but here they arrive as the nested pair in second
  // place.
  EXPECT_EQ(array->item, (Item{"n", 2}));
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace mirbex::common::record_test
