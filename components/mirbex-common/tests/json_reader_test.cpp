/*
 * Pins down how JSON text is read: which texts are refused and with what message, what kind each
 * number gets, and how strings, repeated keys and deep nesting come out. Results are mostly
 * compared through json::to_text, so these tests also depend on the writer's form. Two further
 * readers are held against a parser instead of a fixed table: the validity check against
 * parse_node, and parse_first_wins against json::parse wherever it has nothing to note.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/json.hpp"
#include "record/json_parse.hpp"

namespace mirbex::common {
namespace {

// The error is the whole message, place included, so a change of wording or of column counting
// fails the test.
struct ParseErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsNameTheProblemAndItsPlace) {
  // Lines and columns count from 1, and a newline starts the columns again. At the end of input
  // the column is the number of bytes read on that line, hence 0 for empty text. Otherwise it is
  // mostly the offending byte: in "[1 2]" the 2 is the fourth. A trailing comma is reported at the
  // closing bracket after it, not at the comma.
  const ParseErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": [1,\n  }", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    // Stops the test on an accepted text, because error() may be read only from a failed parse.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The integers sit on both sides of the 64-bit limits: 2^64 - 1 stays unsigned and 2^64 becomes
  // a double; -2^63 stays signed and one less becomes a double. A fraction or an exponent makes a
  // double even of a whole value, and so does -0, since an integer can't hold its sign.
  auto v = json::parse(
      "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-9223372036854775809,1.0,1e2,-"
      "0]");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[4].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_float());
  // The text keeps the kinds apart too: 1e2 comes back as 100.0 and -0 as -0.0, so reading the
  // output again gives doubles, not integers.
  EXPECT_EQ(json::to_text(a),
            "[0,18446744073709551615,1.8446744073709552e19,-1,-9223372036854775808,"
            "-9.223372036854776e18,1.0,100.0,-0.0]");
}

TEST(JsonParse, StringsAndEscapes) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é", "\u0000"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  // The pair d83d, de00 joins into the single code point U+1F600, written as four UTF-8 bytes, not
  // as two separate three-byte sequences.
  EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2].get<std::string>(), "\xc3\xa9");
  // Built by count, because a string made from the literal "\0" would be empty.
  EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValue) {
  auto v = json::parse(R"( {"b":1,"a":{"x":1},"b":2,"a":{"y":2}} )");
  ASSERT_TRUE(v.has_value()) << v.error();
  // The later object replaces the earlier one whole, so x is gone rather than merged with y. Keys
  // are written sorted, whatever their order in the input.
  EXPECT_EQ(json::to_text(*v), R"({"a":{"y":2},"b":2})");
}

TEST(JsonParse, NestingLimitIs127Levels) {
  // The 127th open bracket is still accepted; the 128th is refused where it stands, which is why
  // the error below names column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way without exhausting the stack.
  const std::string very = std::string(100000, '[');
  // The brackets are never closed, yet the error is the limit and not the end of input: parsing
  // stops at the 128th.
  EXPECT_EQ(json::parse(very).error(), "recursion limit exceeded at line 1 column 128");
}

// The check that precedes reading straight from text must accept exactly what
// the parser accepts: every text of a table, then every one-byte change and
// every cut of a document that holds each kind of token.
TEST(JsonParse, TheCheckAcceptsWhatTheParserAccepts) {
  // Only the verdict counts here; the node, message and position are thrown away.
  auto parser_accepts = [](std::string_view text) {
    record::detail::Node node;
    std::string error;
    std::size_t pos = 0;
    return json_detail::parse_node(text, node, error, pos);
  };
  const std::vector<std::string> texts{
      "",
      " ",
      "{}",
      "[]",
      " [ ] ",
      "{\"a\":1}",
      "[1,2]",
      "[1,]",
      "{,}",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "nul",
      "null",
      "nullx",
      "true false",
      "-0",
      "-",
      "0.5e-3",
      "1E+2",
      "1e400",
      "-1e400",
      "1e-400",
      "1.",
      "00",
      "-01",
      "\"\\u0041\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD83D\"",
      "\"\\uDE00\"",
      "\"\x7f\"",
      "\"\x1f\"",
      "\"\xc3\xa9\"",
      "\"\xe2\x82\"",
      "\"\xf4\x90\x80\x80\"",
      "[\"a\"\"b\"]",
      std::string(300, '[') + std::string(300, ']'),
      std::string(300, '[') + std::string(299, ']'),
      std::string(400, '9'),
      "-" + std::string(400, '9'),
      "18446744073709551616",
  };
  // The two are compared with each other, not with an expected answer, so the table doesn't say
  // which texts are valid.
  for (const auto& t : texts) EXPECT_EQ(json_detail::is_valid_json(t), parser_accepts(t)) << t;
  // Objects and arrays nested past 256 levels, closed in the right and in a wrong order.
  std::string open;
  std::string close;
  // Each round opens an object and an array, giving 400 levels. The check has to accept them, so
  // the 127-level limit of json::parse does not apply to it.
  for (int level = 0; level < 200; ++level) {
    open += "{\"a\":[";
    close += "]}";
  }
  EXPECT_TRUE(json_detail::is_valid_json(open + close));
  std::string swapped = open + close;
  // The last two characters close the outermost array and object. Swapped, they are wrong only at
  // the very end, so the kind of the outermost levels must still be known after all the deeper
  // ones have closed.
  std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
  EXPECT_FALSE(json_detail::is_valid_json(swapped));
  EXPECT_FALSE(parser_accepts(swapped));

  const std::string doc =
      " {\"a\\n\":[1,-2.5e3,true,false,null,\"x\\u00e9\\ud83d\\ude00\"],\"b\":{\"c\":[]},"
      "\"d\":\"\xc3\xa9\\\"\\\\\"} ";
  // The starting document must be valid, or the changes below would mostly compare one refusal
  // with another.
  ASSERT_TRUE(parser_accepts(doc));
  static constexpr char kReplacements[] = "\"\\{}[],:-+.eE0u 9atfn\x00\x1f\xc3\x80";
  // The length is given because the list holds a NUL byte, at which a plain conversion would stop;
  // the 1 taken off is the terminator.
  const std::string replacements(kReplacements, sizeof kReplacements - 1);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // Not each cut is invalid: without its final space the document is still complete.
    EXPECT_EQ(json_detail::is_valid_json(doc.substr(0, i)), parser_accepts(doc.substr(0, i))) << i;
    for (char c : replacements) {
      std::string changed = doc;
      changed[i] = c;
      EXPECT_EQ(json_detail::is_valid_json(changed), parser_accepts(changed)) << changed;
    }
  }
}

// The strict readers' parse: the same grammar, numbers, limit and errors as
// json::parse, the first of repeated keys kept and noted (by name at the
// top), lone surrogates read as U+FFFD, escaped NULs noted.
TEST(JsonParse, FirstWinsKeepsTheFirstOfRepeatedKeysAndNotesWhatItMet) {
  json::FirstWinsNotes notes;
  auto v = json::parse_first_wins(R"( {"b":1,"a":{"x":1,"x":2},"b":2,"a":{"y":2},"b":3} )", notes);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::to_text(*v), R"({"a":{"x":1},"b":1})");
  EXPECT_TRUE(notes.repeated_key);
  // A name is listed once, in the order the repeats are met: b comes three times but appears once,
  // and the repeated x inside the object is not listed.
  EXPECT_EQ(notes.repeated_at_top, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(notes.lone_surrogate || notes.nul);

  // The notes still hold b and a from the call before, so the empty list below also shows that
  // each call starts them afresh.
  v = json::parse_first_wins(R"([{"k":1,"k":2}])", notes);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(notes.repeated_key);
  EXPECT_TRUE(notes.repeated_at_top.empty());  // the object is no top-level one

  v = json::parse_first_wins(R"({"\ud800":"\udc00","s":"a\u0000"})", notes);
  ASSERT_TRUE(v.has_value());
  // The key and the value both become U+FFFD, and that key sorts after s because its first byte is
  // EF.
  EXPECT_EQ(json::to_text(*v), "{\"s\":\"a\\u0000\",\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
  EXPECT_TRUE(notes.lone_surrogate && notes.nul && !notes.repeated_key);
  EXPECT_FALSE(notes.out_of_range);

  // Numbers beyond a double's range read as null, noted; the rest is read.
  for (const std::string& big : {std::string("1e400"), std::string("-1E+309"), std::string(5000, '7')}) {
    // The 1e-400 beside the big number is too small for a double but counts as 0.0, not as out of
    // range.
    v = json::parse_first_wins(R"({"id":7,"n":[)" + big + R"(,1e-400]})", notes);
    ASSERT_TRUE(v.has_value()) << big;
    EXPECT_EQ(json::to_text(*v), R"({"id":7,"n":[null,0.0]})") << big;
    EXPECT_TRUE(notes.out_of_range && notes.any()) << big;
    EXPECT_FALSE(json::parse(big).has_value()) << big;
  }

  // Nothing to note: what json::parse gives, value or error.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // A repeated key does not excuse a bad value: the second a is dropped in first-wins reading, yet
  // its trailing comma must still be refused. Likewise a lone surrogate is tolerated, but the
  // malformed escape after it is not.
  const std::string texts[] = {
      R"({"a":[0,-0,1.5,18446744073709551616,-9223372036854775809,"\u00e9\ud83d\ude00",true,null]})",
      std::string(127, '[') + std::string(127, ']'),
      deep,
      "",
      "{",
      "[1,]",
      "01",
      "\"\\x\"",
      "{} x",
      "{\"a\":1,\"a\":[1,]}",
      "\"\xed\xa0\x80\"",
      "\"\\ud800\\uZZZZ\"",
  };
  for (const auto& text : texts) {
    const auto plain = json::parse(text);
    const auto strict = json::parse_first_wins(text, notes);
    // Both must agree before either side's value or error is read.
    ASSERT_EQ(plain.has_value(), strict.has_value()) << text;
    if (plain) {
      EXPECT_EQ(json::to_text(*strict), json::to_text(*plain)) << text;
    } else {
      EXPECT_EQ(strict.error(), plain.error()) << text;
    }
  }
}

}  // namespace
}  // namespace mirbex::common
