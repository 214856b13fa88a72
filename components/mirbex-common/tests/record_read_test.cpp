/*
 * Reads JSON text, parsed values and query strings into the fixture records and compares the
 * results and the exact error messages. Three helpers wrap the three JSON readers (text through a
 * tree, parsed value, text straight into an existing record) and turn each outcome into a string,
 * "ok" or the message. Tables of inputs can then be run through several readers and held to the
 * same answer, so a change to one reader alone shows up as a difference. Positions belong to the
 * text readers; parsed values and query strings give the same kind of message without one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "record_fixtures.hpp"

namespace mirbex::common::record_test {
namespace {

using Check = std::function<std::string(std::string_view)>;

// The error text of reading `text` as T, or "ok".
template <class T>
std::string text_error(std::string_view text) {
  auto r = record::read_text<T>(text);
  return r.has_value() ? "ok" : r.error().message;
}

// The same read straight from the text (read_text_into), into a record that
// holds values from an earlier read.
template <class T>
std::string into_error(std::string_view text) {
  // The record is filled by an earlier read so that leftovers can be noticed. The result of that
  // read is dropped because the text does not suit every T: an Item takes it, while a Port lacks
  // its `port` and a Transport its `type`.
  T out{};
  (void)record::read_text_into(R"({"name":"earlier","count":9,"size":9})", out);
  // This is the read under test, into the used record. On failure the message is returned at once,
  // so what the record holds after a failed read is not looked at.
  auto err = record::read_text_into(text, out);
  if (err.has_value()) return err->message;
  // A second read of the same text into a new record gives the expected value. The prefix on its
  // error makes a text that one reader takes and the other refuses show up as a mismatch with
  // "ok".
  auto fresh = record::read_text<T>(text);
  if (!fresh.has_value()) return "read_text failed: " + fresh.error().message;
  // The comparison goes through the written text because some of the records, Sample among them,
  // have no operator==. A tag or a size left from the earlier read would be written by one side
  // and not by the other.
  return record::write_text(out) == record::write_text(*fresh) ? "ok" : "differs: " + record::write_text(out);
}

// The error text of reading the parsed value of `text` as T, or "ok".
template <class T>
std::string json_error(std::string_view text) {
  // A text that does not parse gets the prefix "parse: ", so it cannot be mistaken for an error of
  // the record reader. The parser's error is itself the string, without a `message` member.
  auto v = json::parse(text);
  if (!v.has_value()) return "parse: " + v.error();
  auto r = record::read_json<T>(*v);
  return r.has_value() ? "ok" : r.error().message;
}

// One row of the error table. The record type is hidden behind the three functions, so rows for
// different records can stand in one array. An empty `json_message` means that the parsed-value
// reader is not run for the row.
struct ErrorCase {
  Check text;
  Check json;
  Check into;
  std::string input;
  std::string text_message;  // with position
  std::string json_message;  // without
};

// Binds T once for the three helpers, so a row cannot check one record type with one reader and
// another type with the next.
template <class T>
ErrorCase row(std::string input, std::string text_message, std::string json_message) {
  return {&text_error<T>,   &json_error<T>,          &into_error<T>,
          std::move(input), std::move(text_message), std::move(json_message)};
}

// Whole messages are compared, with positions, so wording and the place where an error is noticed
// are both fixed. Rows for integers stand on the edges of their type: 9223372036854775808 is one
// past the largest i64 and is refused, while -9223372036854775808 is the smallest and is read.
TEST(RecordRead, ErrorTexts) {
  // Columns count from 1 and name the last character read. In {"port":70000} the number fills
  // columns 9 to 13, so the error says 13; a list there is refused at its bracket, column 9. A
  // missing field is noticed at the closing brace. A repeated `name` fails in text but reads as
  // "ok" from a parsed value, which holds one entry per key. `skills` beside `enabled_skills`
  // fails in both, as the two keys differ and both survive parsing.
  const ErrorCase cases[] = {
      // required and repeated keys
      row<Sample>(R"({"size":1})", "missing field `name` at line 1 column 10", "missing field `name`"),
      row<Sample>(R"({"name":"a","size":1,"name":"b"})", "duplicate field `name` at line 1 column 27", "ok"),
      row<Sample>(R"({"name":"a","size":1,"zz":1,"zz":[2]})", "ok", "ok"),
      row<Item>(R"({"Name":"a","count":1})", "missing field `name` at line 1 column 22",
                "missing field `name`"),
      row<Skills>(R"({"name":"a","skills":[],"enabled_skills":[]})",
                  "duplicate field `skills` at line 1 column 40", "duplicate field `skills`"),
      // integers
      row<Port>(R"({"port":80})", "ok", "ok"),
      row<Port>(R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13",
                "invalid value: integer `70000`, expected u16"),
      row<Port>(R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10",
                "invalid value: integer `-1`, expected u16"),
      row<Port>(R"({"port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 12",
                "invalid type: floating point `80.5`, expected u16"),
      row<Port>(R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 11",
                "invalid type: floating point `1.0`, expected u16"),
      row<Port>(R"({"port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 11",
                "invalid type: floating point `1000.0`, expected u16"),
      row<Port>(R"({"port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 12",
                "invalid type: string \"80\", expected u16"),
      row<Port>(R"({"port":null})", "invalid type: null, expected u16 at line 1 column 12",
                "invalid type: null, expected u16"),
      row<Port>(R"({"port":true})", "invalid type: boolean `true`, expected u16 at line 1 column 12",
                "invalid type: boolean `true`, expected u16"),
      row<Port>(R"({"port":[1]})", "invalid type: sequence, expected u16 at line 1 column 9",
                "invalid type: sequence, expected u16"),
      row<Sample>(R"({"name":"a","size":1,"offset":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49",
                  "invalid value: integer `9223372036854775808`, expected i64"),
      row<Sample>(R"({"name":"a","size":1,"offset":-9223372036854775808})", "ok", "ok"),
      row<Sample>(R"({"name":"a","size":1,"ratio":1})", "ok", "ok"),
      // other types
      row<Sample>(R"({"name":1,"size":1})", "invalid type: integer `1`, expected a string at line 1 column 9",
                  "invalid type: integer `1`, expected a string"),
      row<Sample>(R"({"name":"a\"b\n","size":"x"})",
                  "invalid type: string \"x\", expected u32 at line 1 column 27",
                  "invalid type: string \"x\", expected u32"),
      row<Sample>(R"({"name":"a","size":1,"tags":null})",
                  "invalid type: null, expected a sequence at line 1 column 32",
                  "invalid type: null, expected a sequence"),
      row<Sample>(R"({"name":"a","size":1,"env":[]})",
                  "invalid type: sequence, expected a map at line 1 column 28",
                  "invalid type: sequence, expected a map"),
      row<Sample>(R"({"name":"a","size":1,"flag":"true"})",
                  "invalid type: string \"true\", expected a boolean at line 1 column 34",
                  "invalid type: string \"true\", expected a boolean"),
      row<Sample>(R"({"name":"a","size":1,"ratio":"1"})",
                  "invalid type: string \"1\", expected f64 at line 1 column 32",
                  "invalid type: string \"1\", expected f64"),
      row<Sample>(R"({"name":"a","size":1,"items":[{"name":"x"}]})",
                  "missing field `count` at line 1 column 42", "missing field `count`"),
      // enumerations
      row<Sample>(
          R"({"name":"a","size":1,"color":"Red"})",
          "unknown variant `Red`, expected one of `crimson`, `red`, `green`, `blue` at line 1 column 34",
          "unknown variant `Red`, expected one of `crimson`, `red`, `green`, `blue`"),
      row<Sample>(R"({"name":"a","size":1,"color":{"blue":null}})", "ok", "ok"),
      row<Sample>(R"({"name":"a","size":1,"color":{"blue":1}})",
                  "invalid type: integer `1`, expected unit at line 1 column 38",
                  "invalid type: integer `1`, expected unit"),
      row<Sample>(R"({"name":"a","size":1,"color":{"blue":null,"red":null}})",
                  "invalid value: map, expected map with a single key at line 1 column 53",
                  "invalid value: map, expected map with a single key"),
      row<Sample>(R"({"name":"a","size":1,"color":{}})",
                  "invalid value: map, expected map with a single key at line 1 column 31",
                  "invalid value: map, expected map with a single key"),
      row<Sample>(R"({"name":"a","size":1,"color":5})",
                  "invalid type: integer `5`, expected string or map at line 1 column 30",
                  "invalid type: integer `5`, expected string or map"),
      // array form
      row<Item>(R"(["a",1])", "ok", "ok"),
      row<Item>(R"(["a"])", "invalid length 1, expected struct Item with 2 elements at line 1 column 5",
                "invalid length 1, expected struct Item with 2 elements"),
      row<Item>(R"(["a",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 9",
                "invalid length 3, expected fewer elements in array"),
      row<Port>(R"([])", "invalid length 0, expected struct Port with 1 element at line 1 column 2",
                "invalid length 0, expected struct Port with 1 element"),
      row<ListQuery>(R"([])",
                     "invalid length 0, expected struct ListQuery with 5 elements at line 1 column 2",
                     "invalid length 0, expected struct ListQuery with 5 elements"),
      row<ListQuery>(R"({})", "ok", "ok"),
      row<AllDefaults>(R"([])", "ok", "ok"),
      row<AllDefaults>(R"(["y",1,2])",
                       "invalid length 3, expected fewer elements in array at line 1 column 9",
                       "invalid length 3, expected fewer elements in array"),
      row<AllDefaults>(R"({"a":null})", "invalid type: null, expected a string at line 1 column 9",
                       "invalid type: null, expected a string"),
      row<Item>(R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3",
                "invalid type: string \"x\", expected struct Item"),
      row<Item>(R"(null)", "invalid type: null, expected struct Item at line 1 column 4",
                "invalid type: null, expected struct Item"),
      // text around the value
      row<Item>(R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24", ""),
      row<Item>(R"({"name":"a","count":1}{})", "trailing characters at line 1 column 23", ""),
      row<Item>(R"({"name":"a")", "EOF while parsing an object at line 1 column 11", ""),
      row<Item>("{\n  \"name\": \"a\",\n  \"count\": -3\n}",
                "invalid value: integer `-3`, expected u32 at line 3 column 13",
                "invalid value: integer `-3`, expected u32"),
      // tagged unions
      row<Transport>(R"({"command":"x"})", "missing field `type` at line 1 column 15",
                     "missing field `type`"),
      row<Transport>(R"({"type":"sse","url":"u"})",
                     "unknown variant `sse`, expected `stdio` or `http` at line 1 column 13",
                     "unknown variant `sse`, expected `stdio` or `http`"),
      row<Transport>(R"({"type":"Stdio","command":"x"})",
                     "unknown variant `Stdio`, expected `stdio` or `http` at line 1 column 15",
                     "unknown variant `Stdio`, expected `stdio` or `http`"),
      row<Transport>(R"({"type":1,"url":"u"})",
                     "invalid type: integer `1`, expected variant identifier at line 1 column 9",
                     "invalid type: integer `1`, expected variant identifier"),
      row<Transport>(R"({"type":"http","url":"u","type":"http"})",
                     "duplicate field `type` at line 1 column 31", "ok"),
      row<Transport>(
          R"("stdio")",
          "invalid type: string \"stdio\", expected internally tagged enum Transport at line 1 column 7",
          "invalid type: string \"stdio\", expected internally tagged enum Transport"),
      row<Transport>(R"([])", "missing field `type` at line 1 column 2", "missing field `type`"),
      row<Transport>(
          R"(["http"])",
          "invalid length 0, expected struct variant Transport::Http with 2 elements at line 1 column 8",
          "invalid length 0, expected struct variant Transport::Http with 2 elements"),
      row<Transport>(R"(["http","u",{},1])",
                     "invalid length 3, expected fewer elements in array at line 1 column 17",
                     "invalid length 3, expected fewer elements in array"),
      row<Transport>(R"({"type":"stdio"})", "missing field `command` at line 1 column 16",
                     "missing field `command`"),
      row<Transport>(R"({"type":"stdio","command":"x","args":null})",
                     "invalid type: null, expected a sequence at line 1 column 41",
                     "invalid type: null, expected a sequence"),
      row<Transport>(R"({"type":"stdio","command":"x","env":{"A":1}})",
                     "invalid type: integer `1`, expected a string at line 1 column 42",
                     "invalid type: integer `1`, expected a string"),
      row<Server>(R"(["1","n",{"type":"http"}])", "missing field `url` at line 1 column 24",
                  "missing field `url`"),
      row<Server>(R"(["1","n"])",
                  "invalid length 2, expected struct Server with 3 elements at line 1 column 9",
                  "invalid length 2, expected struct Server with 3 elements"),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text(c.input), c.text_message) << c.input;
    // The direct reader must give the same message at the same position as the tree reader,
    // although its record was already in use.
    EXPECT_EQ(c.into(c.input), c.text_message) << c.input;
    // The rows left out here are those whose text is no single JSON document, with something after
    // the value or an end too early. No parsed value exists for them, and json_error would return
    // the parser's text instead.
    if (!c.json_message.empty()) {
      EXPECT_EQ(c.json(c.input), c.json_message) << c.input;
    }
  }
}

// A failure names the field it lies in, as a dotted path of the records'
// keys (a list element counts as its list's field, a flattened record's
// fields stand as they are written); none outside a field.
TEST(RecordRead, AFailureNamesItsField) {
  struct Case {
    std::string text;
    std::string field;
  };
  // A list element adds no index here: a bad count in the first item is `items.count`. A missing
  // field is named just as a wrong one is. The array form [1] has no keys to name, and a text that
  // ends right after a key gives no field either.
  const Case cases[] = {
      {R"({"name":"a","size":"x"})", "size"},
      {R"({"size":1})", "name"},
      {R"({"name":"a","size":1,"color":"pink"})", "color"},
      {R"({"name":"a","size":1,"items":[{"name":"x","count":-1}]})", "items.count"},
      {R"({"name":"a","size":1,"items":[{"count":1}]})", "items.name"},
      {R"({"name":"a","name":"b","size":1})", "name"},
      {R"([1])", ""},
      {R"({"name":)", ""},
  };
  for (const auto& c : cases) {
    auto read = record::read_text<Sample>(c.text);
    // The assertion stops the test before error() is asked of a read that succeeded.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().field, c.field) << c.text << ": " << read.error().message;
  }
  // `name` belongs to the flattened Item, whose fields stand beside `id` in the text, so the path
  // is `name` and not `item.name`.
  auto flat = record::read_text<WithItem>(R"({"id":"a","count":1})");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().field, "name");
}

// A field read under an alias keeps the key the body gave it, and the
// errors of its value name that key: the sender's own spelling, whichever
// reader ran.
TEST(RecordRead, AnAliasedFieldIsNamedAsItWasSpelled) {
  // A row fills either `key` or `field`: an empty `field` means the read must succeed and keep
  // `key`, and otherwise the read must fail and name `field`.
  struct Case {
    std::string text;
    std::string key;        // the spelling kept, when the read succeeds
    std::string field;      // the failure's field, when it fails
    bool in_memory = true;  // an in-memory value holds the same (no repeated key)
  };
  // Without the key, or in the array form, no spelling was given and the field's own, `skills`, is
  // kept. The last row sets `in_memory` to false: parsing leaves one `enabled_skills`, so the
  // repeat cannot be seen in the value and that read would succeed.
  const Case cases[] = {
      {R"({"name":"a","skills":["x"]})", "skills", ""},
      {R"({"name":"a","enabled_skills":["x"]})", "enabled_skills", ""},
      {R"({"name":"a"})", "skills", ""},
      {R"(["a",["x"]])", "skills", ""},
      {R"({"name":"a","enabled_skills":"x"})", "", "enabled_skills"},
      {R"({"name":"a","enabled_skills":[1]})", "", "enabled_skills"},
      {R"({"name":"a","skills":{}})", "", "skills"},
      // Given twice, under either key: told by the field's own.
      {R"({"name":"a","enabled_skills":[],"enabled_skills":[]})", "", "skills", false},
  };
  for (const auto& c : cases) {
    // Adds the case's text to each failure reported in this round of the loop, so the checks below
    // need not repeat it.
    SCOPED_TRACE(c.text);
    auto tree = record::read_text<Skills>(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value());
    auto memory = record::read_json<Skills>(*value);
    // Straight from the text, into a record whose spelling an earlier read set.
    Skills into;
    // The earlier read leaves `enabled_skills` as the spelling. The rows that expect `skills` then
    // fail if the reader does not set it back, also when the body has no such key at all.
    ASSERT_EQ(record::read_text_into(R"({"name":"e","enabled_skills":[]})", into), std::nullopt);
    ASSERT_EQ(into.skills_key.key, "enabled_skills");
    // Inside the loop this variable hides the helper template of the same name. It holds no value
    // when the read succeeded.
    auto into_error = record::read_text_into(c.text, into);
    if (c.field.empty()) {
      ASSERT_TRUE(tree.has_value()) << tree.error().message;
      EXPECT_EQ(tree->skills_key.key, c.key);
      // For the repeated key the parsed value has lost what the row is about, so just the two text
      // readers are checked.
      if (c.in_memory) {
        ASSERT_TRUE(memory.has_value()) << memory.error().message;
        EXPECT_EQ(memory->skills_key.key, c.key);
      }
      ASSERT_EQ(into_error, std::nullopt);
      EXPECT_EQ(into.skills_key.key, c.key);
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error().field, c.field) << tree.error().message;
      ASSERT_TRUE(into_error.has_value());
      EXPECT_EQ(into_error->field, c.field);
      if (c.in_memory) {
        ASSERT_FALSE(memory.has_value());
        EXPECT_EQ(memory.error().field, c.field);
      }
    }
  }
  // The spelling is no part of the value, and it is never written.
  auto plain = record::read_text<Skills>(R"({"name":"a","skills":["x"]})");
  // The same value under the alias, to be compared with `plain` both as written text and as a
  // record.
  auto aliased = record::read_text<Skills>(R"({"name":"a","enabled_skills":["x"]})");
  ASSERT_TRUE(plain && aliased);
  EXPECT_EQ(record::write_text(*aliased), R"({"name":"a","skills":["x"]})");
  // Skills compares all its members, `skills_key` included, and the two keys differ here. The
  // records are equal only because two Spellings with different keys compare equal; without that,
  // the way a sender wrote the key would make equal values differ.
  EXPECT_EQ(*plain, *aliased);
}

TEST(RecordRead, ObjectAndArrayFormsReadAlike) {
  // The object names its fields, so `count` may come before `name`, and the unknown `other` is
  // passed over with everything nested in it. The array form below has to follow the declared
  // order.
  auto from_object = record::read_text<Item>(R"({"count":3,"name":"a","other":{"deep":[1,{"x":null}]}})");
  auto from_array = record::read_text<Item>(R"(["a",3])");
  ASSERT_TRUE(from_object.has_value()) << from_object.error().message;
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(from_object->name, "a");
  EXPECT_EQ(from_object->count, 3u);
}

TEST(RecordRead, DefaultsOptionalsAndThreeStates) {
  // Just the two required fields are given, so everything checked below comes from a default or
  // from the absence of a key.
  auto s = record::read_text<Sample>(R"({"name":"n","size":2})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->note.has_value());
  // Green can come from the record's rules alone: the struct itself starts with Red. The same
  // holds for `ratio`, 1.5 against 0.
  EXPECT_EQ(s->color, Color::Green);  // declared default
  EXPECT_EQ(s->ratio, 1.5);
  EXPECT_TRUE(s->tags.empty());
  EXPECT_TRUE(s->description.is_missing());

  // A null and a missing key look the same in the optional `note`, while `description` keeps them
  // apart: is_missing() above, is_null() here, and a value in the next read.
  s = record::read_text<Sample>(R"({"name":"n","size":2,"note":null,"description":null,"color":"crimson"})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->note.has_value());
  EXPECT_TRUE(s->description.is_null());
  EXPECT_EQ(s->color, Color::Red);  // alias

  // The repeated `A` is data inside a map. A repeated field of the record itself would be refused
  // by the text reader as a duplicate.
  s = record::read_text<Sample>(R"({"name":"n","size":2,"description":"d","env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->description.value(), "d");
  EXPECT_EQ(s->env.at("A"), "2");  // a repeated key inside a map keeps its last value

  // An array may stop early when the fields left over have defaults: `a` is taken from position 0
  // and `b` falls back to 7.
  auto d = record::read_text<AllDefaults>(R"(["y"])");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->a, "y");
  EXPECT_EQ(d->b, 7u);
  // An empty object has to give the declared "x", not the empty string a new AllDefaults holds.
  d = record::read_json<AllDefaults>(Json::object());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->a, "x");

  // The alias fills the same field as the key `skills` would.
  auto k = record::read_text<Skills>(R"({"name":"a","enabled_skills":["x"]})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->skills, std::vector<std::string>{"x"});
}

TEST(RecordRead, TaggedUnionTagMayStandAnywhere) {
  // `command` is a field of Stdio. Once the tag has picked Http it is an unknown key like others
  // and is ignored.
  auto first = record::read_text<Transport>(R"({"type":"http","url":"u","command":"ignored"})");
  // The tag comes last here, so `headers` and `url` are met before it is known which alternative
  // they belong to. They must not be lost or refused on the way.
  auto last = record::read_text<Transport>(R"({"headers":{"A":"b"},"url":"u","type":"http"})");
  // In the array form the tag takes the first place and the alternative's fields follow in
  // declared order: `command`, then `args`. `env` is left out and gets its default.
  auto array = record::read_text<Transport>(R"(["stdio","run",["-x"]])");
  ASSERT_TRUE(first.has_value() && last.has_value() && array.has_value());
  // std::get throws when the variant holds another alternative, so these lines also check which
  // one was picked.
  EXPECT_EQ(std::get<Http>(*first).url, "u");
  EXPECT_EQ(std::get<Http>(*last).headers.at("A"), "b");
  EXPECT_EQ(std::get<Stdio>(*array).args, std::vector<std::string>{"-x"});
  EXPECT_TRUE(std::get<Stdio>(*array).env.empty());
}

// Straight from the text a record reads as from the tree: escaped keys and
// texts, every number kind, lists, maps, unions and any JSON value; the
// storage of an earlier read does not show through.
TEST(RecordRead, ReadingIntoGivesWhatTheTreeGives) {
  const std::vector<std::pair<Check, std::string>> cases{
      {&into_error<Sample>,
       " {\"na\\u006de\":\"a\\\"b\\n\\u00e9\\ud83d\\ude00/\",\"size\":7,\"tags\":[\"x\",\"\\t\",\"\"],"
       "\"items\":[{\"name\":\"i\",\"count\":1},[\"j\",2]],\"env\":{\"K\\\"\":\"v\",\"K\\\"\":\"w\"},"
       "\"ratio\":-0,\"offset\":-9223372036854775808,\"zz\":{\"deep\":[1,{\"x\":\"\\\\\"}]}} "},
      {&into_error<Sample>, R"({"name":"","size":4294967295,"ratio":1e-300,"color":{"blue":null}})"},
      {&into_error<Holder>,
       R"({"name":"h","data":{"b":[1,-1,1.5,18446744073709551616,"\u00e9",true,null,{}],"a":"\"q\""}})"},
      {&into_error<Holder>, R"(["h",[[],{"k":[{"x":-0.0}]}]])"},
      {&into_error<Transport>, R"({"url":"u","headers":{"a\nb":"c"},"type":"http"})"},
      {&into_error<Transport>, R"(["stdio","run",["a","b","c","d"],{"E":"1"}])"},
      {&into_error<std::vector<Item>>, R"([{"name":"a","count":1},{"name":"b","count":2},["c",3]])"},
  };
  for (const auto& [check, input] : cases) EXPECT_EQ(check(input), "ok") << input;
}

// Read from the tree or straight from the text, containers count alike.
TEST(RecordRead, NestingLimitCountsFromTheRecord) {
  // nested(3) gives [[[]]], three containers one inside the other around nothing.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The deepest level allowed is 127. The record's object is 1, so 126 lists inside `data` still
  // read, and with 127 the innermost bracket is level 128. The text before the lists is 19
  // characters long, so that bracket stands at column 19 + 127 = 146. In the second pair the outer
  // list and the object take levels 2 and 3, which leaves 124.
  const std::vector<std::pair<std::string, std::string>> cases{
      // The record's object is level 1.
      {R"({"name":"x","data":)" + nested(126) + "}", "ok"},
      {R"({"name":"x","data":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 146"},
      {R"({"name":"x","data":[1,{"a":)" + nested(124) + "}]}", "ok"},
      {R"({"name":"x","data":[1,{"a":)" + nested(125) + "}]}",
       "recursion limit exceeded at line 1 column 152"},
      // A skipped key is not read into, so its depth does not count; it must still be JSON.
      {R"({"name":"x","data":1,"zz":)" + nested(5000) + "}", "ok"},
      {R"({"name":"x","data":1,"zz":)" + std::string(5000, '[') + "}",
       "expected value at line 1 column 5027"},
      {R"({"name":"x","data":1,"zz":)" + nested(200) + "x}", "expected `,` or `}` at line 1 column 427"},
  };
  for (const auto& [input, expected] : cases) {
    // Both text readers must stop at the same depth and the same column. The input is cut to 40
    // characters in a failure's output, as some of these texts run to thousands.
    EXPECT_EQ(text_error<Holder>(input), expected) << input.substr(0, 40);
    EXPECT_EQ(into_error<Holder>(input), expected) << input.substr(0, 40);
  }
}

TEST(RecordRead, QueryStrings) {
  // `%20` and `+` both decode to a space, while `%2B` is a real plus sign, which gives "a b c+".
  // The unknown parameter `x` has a broken escape, and this does not make the read fail.
  auto q =
      record::read_query<ListQuery>("cursor=a%20b+c%2B&limit=10&archived=true&color=green&delta=-5&x=%zz");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->cursor, "a b c+");
  EXPECT_EQ(q->limit, 10u);
  EXPECT_TRUE(q->archived);
  EXPECT_EQ(q->color, Color::Green);
  EXPECT_EQ(q->delta, -5);

  // No parameter is needed, as the fields of ListQuery are optional or have a default.
  auto empty = record::read_query<ListQuery>("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->cursor.has_value());
  EXPECT_FALSE(empty->archived);

  // The numbers sit one step outside their types: 4294967296 is 2 to the power 32, one past u32,
  // and -2147483649 is one below the smallest i32. A minus sign before an unsigned field is a bad
  // digit, not a number too small. These messages carry no position.
  const std::pair<std::string, std::string> errors[] = {
      {"limit=x", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=4294967296", "number too large to fit in target type"},
      {"delta=-2147483649", "number too small to fit in target type"},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"archived=yes", "provided string was not `true` or `false`"},
      {"color=pink", "unknown variant `pink`, expected one of `crimson`, `red`, `green`, `blue`"},
  };
  for (const auto& [query, error] : errors) {
    auto r = record::read_query<ListQuery>(query);
    ASSERT_FALSE(r.has_value()) << query;
    EXPECT_EQ(r.error().message, error) << query;
  }
  // `count` has neither a default nor an optional type, so a query without it is refused with the
  // text a JSON body would get, less the position.
  EXPECT_EQ(record::read_query<Item>("name=a").error().message, "missing field `count`");
  // `%C3%A9` is one two-byte UTF-8 character and must come out as the same two bytes. The count
  // decodes to "+3", so a leading plus sign is accepted in a number.
  EXPECT_EQ(record::read_query<Item>("name=%C3%A9&count=%2B3")->name, "\xc3\xa9");
  // Each ill-formed UTF-8 part becomes one replacement character.
  EXPECT_EQ(record::read_query<Item>("name=%E2%82x%FF&count=1")->name,
            "\xef\xbf\xbd"
            "x\xef\xbf\xbd");
}

TEST(RecordRead, ListsOfRecords) {
  // The two elements use different forms, an object and an array, down to the transport inside the
  // second. Each element is read by its own form, whatever the one before it used.
  auto list = record::read_json<std::vector<Server>>(*json::parse(
      R"([{"id":"1","name":"a","transport":{"type":"stdio","command":"c"}},["2","b",["http","u"]]])"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Stops the test when the size is wrong, since the next line reads element 1.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(std::get<Http>((*list)[1].transport).url, "u");
  // One element that does not read refuses the whole list.
  auto bad = record::read_json<std::vector<Server>>(
      *json::parse(R"([{"id":"1","name":"a","transport":{"type":"stdio","command":"c"}},{"id":"2"}])"));
  ASSERT_FALSE(bad.has_value());
  // The second element lacks both `name` and `transport`; the one declared first is reported. The
  // message does not say which element it was.
  EXPECT_EQ(bad.error().message, "missing field `name`");
}

}  // namespace
}  // namespace mirbex::common::record_test
