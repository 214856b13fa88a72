// The bounds of outside input: every string, list and object a read of
// outside input takes is held to the defaults or to its field's own bounds,
// refused whole with a text that names the field and the limit; the same
// text read as stored data is taken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "record_fixtures.hpp"

namespace mirbex::common::record_test {
namespace {

// Puts `item` into the text as it stands, so a string item must bring its own quotes: list_of("0",
// 3) gives [0,0,0] and list_of("\"a\"", 2) gives ["a","a"]. Zero items give [].
std::string list_of(const std::string& item, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
  return out + "]";
}

// The keys are numbered so that none repeats and the object keeps n entries once parsed:
// object_of(2) gives {"k0":"v","k1":"v"}.
std::string object_of(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  return out + "}";
}

struct Case {
  std::string what;
  std::string body;   // the members after "name"
  std::string field;  // empty: taken
  std::string text;   // the refusal without its place
};

// Every body is read three ways: as input from text, as stored text, and as input from a parsed
// value. The stored read must take each one, which shows that the body is sound JSON for Bounded
// and that a refusal by the other two comes from a bound.
TEST(RecordBounds, EachValuePastItsBoundIsRefusedNamingTheFieldAndTheLimit) {
  // The longest text the default takes, 16384 bytes; one more byte in a case makes 16385 and is
  // refused.
  const std::string at_limit(record::kDefaultTextBytes, 'a');
  const std::vector<Case> cases = {
      {"a string at the default", R"("name":")" + at_limit + "\"", "", ""},
      {"a string past the default", R"("name":")" + at_limit + "a\"", "name",
       "name is 16385 bytes; the limit is 16384 bytes"},
      {"a NUL", R"("name":"a\u0000b")", "name", "name must not contain a NUL character"},
      {"a declared larger bound", R"("name":"n","content":")" + std::string(100000, 'c') + "\"", "", ""},
      {"past a declared bound", R"("name":"n","content":")" + std::string(100001, 'c') + "\"", "content",
       "content is 100001 bytes; the limit is 100000 bytes"},
      {"a NUL where the field allows it", R"("name":"n","content":"a\u0000b")", "", ""},
      {"a declared lower count", R"("name":"n","tags":["a","b","c"])", "tags",
       "tags holds 3 entries; the limit is 2 entries"},
      {"a string of a bounded list at the default", R"("name":"n","tags":[")" + at_limit + "a\"]", "tags[0]",
       "tags[0] is 16385 bytes; the limit is 16384 bytes"},
      {"a map past the default count", R"("name":"n","env":)" + object_of(257), "env",
       "env holds 257 entries; the limit is 256 entries"},
      {"a map's key past the default", R"("name":"n","env":{")" + at_limit + "k\":\"v\"}", "env",
       "env holds a key of 16385 bytes; the limit is 16384 bytes"},
      {"a map's key with a NUL", R"("name":"n","env":{"a\u0000":"v"})", "env",
       "env holds a key with a NUL character"},
      {"a JSON value's list", R"("name":"n","extra":{"a":)" + list_of("0", 257) + "}", "extra.a",
       "extra.a holds 257 entries; the limit is 256 entries"},
      {"a JSON value's string", R"("name":"n","extra":[{"a":")" + at_limit + "a\"}]", "extra[0].a",
       "extra[0].a is 16385 bytes; the limit is 16384 bytes"},
      {"a JSON value's NUL", R"("name":"n","extra":{"a":"\u0000"})", "extra.a",
       "extra.a must not contain a NUL character"},
      {"a list of records past the count",
       R"("name":"n","items":)" + list_of(R"({"name":"i","count":1})", 257), "items",
       "items holds 257 entries; the limit is 256 entries"},
      {"a record's field inside a list", R"("name":"n","items":[{"name":")" + at_limit + "a\",\"count\":1}]",
       "items[0].name", "items[0].name is 16385 bytes; the limit is 16384 bytes"},
      {"a map's value", R"("name":"n","env":{"TOKEN":"a\u0000"})", "env.TOKEN",
       "env.TOKEN must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    const std::string text = "{" + c.body + "}";
    auto read = record::read_input_text<Bounded>(text);
    auto stored = record::read_text<Bounded>(text);
    EXPECT_TRUE(stored.has_value()) << c.what << ": stored values are read without the bounds";
    auto in_memory = record::read_input_json<Bounded>(json::parse(text).value());
    if (c.field.empty()) {
      EXPECT_TRUE(read.has_value()) << c.what << ": " << read.error().message;
      EXPECT_TRUE(in_memory.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_TRUE(read.error().out_of_bounds) << c.what;
    EXPECT_EQ(read.error().field, c.field) << c.what;
    // The text reader adds a position. The line is fixed at 1, as no body holds a line break, and
    // the column is left open.
    EXPECT_TRUE(read.error().message.starts_with(c.text + " at line 1 column "))
        << c.what << ": " << read.error().message;
    ASSERT_FALSE(in_memory.has_value()) << c.what;
    EXPECT_EQ(in_memory.error().message, c.text) << c.what;
    EXPECT_EQ(in_memory.error().field, c.field) << c.what;
  }
}

TEST(RecordBounds, ABodyThatIsAListPastTheCountIsNamedAsTheBody) {
  // The list is the outermost value and lies in no field, so the message calls it `body`. It has
  // 300 entries against the default of 256.
  auto read = record::read_input_text<std::vector<std::string>>(list_of("\"a\"", 300));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().out_of_bounds);
  EXPECT_TRUE(read.error().message.starts_with("body holds 300 entries; the limit is 256 entries"));
}

TEST(RecordBounds, ARefusalQuotesALongValueByItsStartOnly) {
  // A string where a number belongs: the reader's text (logged) holds its
  // start, never the whole value.
  const std::string long_value(100000, 'x');
  // Read as stored data, without bounds: 100000 bytes is past the default of 16384, and here the
  // type mismatch on `count` is what must be reported.
  auto read = record::read_text<Item>(R"({"name":"n","count":")" + long_value + "\"}");
  ASSERT_FALSE(read.has_value());
  EXPECT_LT(read.error().message.size(), 400U);
  EXPECT_NE(read.error().message.find("xxx...\""), std::string::npos) << read.error().message;
}

TEST(RecordBounds, TheSampleOfARecordNamesEachPlaceWithItsBounds) {
  record::detail::Sampler s;
  // The sampler is given the record type and no value: a list is shown by its element 0 and a map
  // by a key `k`. `items[0].count` has no spot, being a number with neither text nor entries to
  // bound.
  record::detail::sample_erased<Bounded>(s);
  std::vector<std::string> places;
  for (const auto& spot : s.spots) places.push_back(spot.pointer + " " + spot.field);
  EXPECT_EQ(places, (std::vector<std::string>{"/name name", "/content content", "/tags tags",
                                              "/tags/0 tags[0]", "/env env", "/env/k env.k", "/extra extra",
                                              "/items items", "/items/0/name items[0].name"}));
  // The indexes follow the order compared above: 1 is `content`, 2 is `tags`. The three parts of
  // Bounds are bytes, items and whether a NUL is allowed.
  EXPECT_EQ(s.spots[1].bounds, (record::Bounds{100000, record::kDefaultItems, true}));
  EXPECT_EQ(s.spots[2].bounds.items, 2U);
  EXPECT_TRUE(s.result.is_object());
}

// A query string as outside input: each parameter decoded, then held to
// the bounds; a refusal names the parameter (quoted by its start) or
// "query" for the count, never the value.
TEST(RecordBounds, AQueryIsHeldToTheBoundsParameterByParameter) {
  struct Case {
    std::string query;
    std::string field;  // empty: within
    std::string message;
  };
  const std::string many = [] {
    std::string out;
    for (int i = 0; i < 257; ++i) out += (i == 0 ? "p" : "&p") + std::to_string(i) + "=v";
    return out;
  }();
  // Decoding comes first: `%41%00` becomes `A` and a NUL. Repeated keys are each checked, so the
  // second `a` is refused although the first is within the bounds. The 200-byte key is quoted by
  // its first 128 bytes and `...`, and that row compares just the end of the message.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a=1&b=&c", "", ""},
      {"name=" + std::string(16384, 'x'), "", ""},
      {"name=" + std::string(16385, 'x'), "name", "name is 16385 bytes; the limit is 16384 bytes"},
      {"name=%41%00", "name", "name must not contain a NUL character"},
      {"a=1&a=b%00", "a", "a must not contain a NUL character"},
      {"n%00=1", "query", "query holds a key with a NUL character"},
      {std::string(200, 'k') + "=%00", std::string(128, 'k') + "...", "must not contain a NUL character"},
      {many, "query", "query holds 257 entries; the limit is 256 entries"},
      {"bad=%ff", "", ""},  // read as U+FFFD, as a route reads it
  };
  for (const auto& c : cases) {
    const auto refused = record::query_within(c.query);
    if (c.field.empty()) {
      EXPECT_FALSE(refused) << c.query.substr(0, 60) << ": " << refused->message;
      continue;
    }
    ASSERT_TRUE(refused) << c.query.substr(0, 60);
    EXPECT_TRUE(refused->out_of_bounds);
    EXPECT_EQ(refused->field, c.field);
    EXPECT_NE(refused->message.find(c.message), std::string::npos) << refused->message;
    EXPECT_LT(refused->message.size(), 400U);
  }
  // A bound of the caller's own.
  EXPECT_TRUE(record::query_within("name=abcde", record::Bounds{4, 256, false}));
  // Four bytes is exactly the limit and is taken, while the five of `abcde` above are refused; the
  // key `name` has four bytes too.
  EXPECT_FALSE(record::query_within("name=abcd", record::Bounds{4, 256, false}));
}

}  // namespace
}  // namespace mirbex::common::record_test
