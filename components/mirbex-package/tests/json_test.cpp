/*
 * Checks the strict JSON reader and the canonical writer, alone and together. The reader is run
 * over tables of accepted and refused texts, including its nesting limit, and its strings are
 * compared with those of the common parser. The writer is checked for member order and escaping,
 * partly with values that the reader produced. A last round trip shows that canonical text reads
 * back and is written again unchanged.
 */
#include "mirbex/package/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/json.hpp"

using namespace mirbex::package;

namespace {

struct ReadCase {
  std::string input;
  // The deepest nesting of arrays and objects that the reader may accept for this input.
  std::size_t depth;
  bool accepted;
};

TEST(StrictJson, AcceptsAndRefusesDocuments) {
  const ReadCase cases[] = {
      {"9007199254740991", 1, true},
      {"-9007199254740991", 1, true},
      {"9007199254740992", 1, false},
      {"00000000000000001", 1, false},
      {"1.0", 1, false},
      {"1e3", 1, false},
      {"1E3", 1, false},
      {"-0", 1, false},
      {"01", 1, false},
      {"+1", 1, false},
      {"0", 1, true},
      {"-1", 1, true},
      {"null", 1, false},
      {R"({"a":null})", 2, false},
      {"[true,null]", 2, false},
      {R"({"a":1,"a":2})", 1, false},
      {R"({"a":1,"\u0061":2})", 1, false},
      {R"([{"a":1},{"a":2}])", 2, true},
      {R"({"a":"x","b":"y"})", 1, true},
      {R"({"a":[]})", 1, false},
      {"[[[[[[[[]]]]]]]]", 8, true},
      {"[[[[[[[[[]]]]]]]]]", 8, false},
      {"\"a\tb\"", 1, false},
      {R"("a\tb")", 1, true},
      {R"("\ud83d\ude00")", 1, true},
      {R"("\ude00")", 1, false},
      {R"("\ud83d")", 1, false},
      {R"("\ud83dx")", 1, false},
      {R"("\ud83d\u0041")", 1, false},
      {R"("\x")", 1, false},
      {R"("\u00zz")", 1, false},
      {"\"unterminated", 1, false},
      {"\xEF\xBB\xBFtrue", 1, false},
      {"true false", 1, false},
      {"true \r\n\t", 1, true},
      {"", 1, false},
      {"   ", 1, false},
      {"[1,]", 1, false},
      {"[1 2]", 1, false},
      {R"({1:2})", 1, false},
      {R"({"a":1,})", 1, false},
      {"\"\xC3\x28\"", 1, false},
      {"\"\x7F\xC2\x80\"", 1, true},
      {"nulls", 1, false},
      {"tru", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict(c.input, c.depth).has_value(), c.accepted) << c.input;
  }
}

TEST(StrictJson, ReadsValuesInDocumentOrder) {
  // The first member is "b", so a reader that sorted names would fail the order checks below.
  const auto v = parse_strict(R"({"b":[1,-2,"\ud83d\ude00"],"a":{"x":true},"c":"\u0000\/"})", 8);
  ASSERT_TRUE(v);
  const auto& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(*o[0].second.as_array(), (JsonArray{Json(1), Json(-2), Json("\U0001F600")}));
  // The length is given because the decoded string begins with a NUL, at which a plain literal
  // would end.
  EXPECT_EQ(*o[2].second.as_string(), std::string("\0/", 2));
}

TEST(CanonicalJson, SortsByUtf16AndEscapesMinimally) {
  // Upper case comes first, since "A" is 0x41 and "a" is 0x61.
  const Json object(JsonObject{{"b", Json(1)}, {"a", Json(2)}, {"A", Json(3)}});
  EXPECT_EQ(to_jcs(object), R"({"A":3,"a":2,"b":1})");

  // A character above U+FFFF is a surrogate pair in UTF-16 and sorts before
  // U+FFFD although its code point is larger.
  const Json wide(JsonObject{{"\uFFFD", Json(1)}, {"\U0001F600", Json(2)}, {"\u00e9", Json(3)}});
  EXPECT_EQ(to_jcs(wide), "{\"\u00e9\":3,\"\U0001F600\":2,\"\uFFFD\":1}");

  // Of these three characters only U+001F needs an escape. DEL and U+2028 are written as they are.
  EXPECT_EQ(to_jcs(Json(std::string("\x1f\x7f\u2028"))), "\"\\u001f\x7f\u2028\"");
  EXPECT_EQ(to_jcs(Json(std::string("\b\t\n\f\r\"\\/\x01"))), R"("\b\t\n\f\r\"\\/\u0001")");
  EXPECT_EQ(to_jcs(Json(JsonObject{})), "{}");
  EXPECT_EQ(to_jcs(Json(JsonArray{Json(true), Json(-9007199254740991L), Json("x")})),
            R"([true,-9007199254740991,"x"])");
}

// Examples of RFC 8785 that this model can hold (integers, strings, nesting).
TEST(CanonicalJson, RfcExamples) {
  // Section 3.2.3's sorting example, without its numbers' fractions.
  const auto sorting = parse_strict(
      "{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\",\"\\ufb33\":\"Hebrew Letter Dalet With "
      "Dagesh\",\"1\":\"One\",\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
      "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\"}",
      8);
  ASSERT_TRUE(sorting);
  // The order follows the first UTF-16 unit of each name: 000D, 0031, 0080, 00F6, 20AC, D83D,
  // FB33. The emoji therefore comes before U+FB33. In code point order it would be last.
  EXPECT_EQ(to_jcs(*sorting),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\",\"\u00f6\":\"Latin Small "
            "Letter O With Diaeresis\",\"\u20ac\":\"Euro Sign\",\"\U0001F600\":\"Emoji: Grinning "
            "Face\",\"\uFB33\":\"Hebrew Letter Dalet With Dagesh\"}");
  // Section 3.2.2's string and literal handling.
  const auto literals = parse_strict(
      R"({"string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/","literals":[true,false]})", 8);
  ASSERT_TRUE(literals);
  EXPECT_EQ(to_jcs(*literals), R"({"literals":[true,false],"string":"€$\u000f\nA'B\"\\\\\"/"})");
}

// The comparison is made on canonical text, so it holds although the first input has unsorted
// names and escapes that the writer does not use.
TEST(CanonicalJson, ReadBackGivesTheSameValue) {
  const std::string text = R"({"z":[{"k":"v\n"}],"a":-5,"m":"\u00e9\ud83d\ude00","e":{}})";
  const auto first = parse_strict(text, 8);
  ASSERT_TRUE(first);
  const auto canonical = to_jcs(*first);
  const auto second = parse_strict(canonical, 8);
  ASSERT_TRUE(second);
  EXPECT_EQ(to_jcs(*second), canonical);
}

}  // namespace

namespace {

// Strings are judged by the common scanner: the strict reader accepts and
// decodes exactly the strings the common parser does.
TEST(StrictJson, StringsAreReadAsTheCommonParserReadsThem) {
  // The table mixes valid and broken tokens, because both parsers have to agree on refusals as
  // well as on decoded text.
  const std::string tokens[] = {
      R"("plain")",        R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\u00E9")", R"("\ud83d\ude00")",
      "\"\xE2\x82\xAC\"",  R"("open)",
      R"("\x")",           R"("\u12g4")",
      R"("\udc00")",       R"("\ud800x")",
      R"("\ud800\u0041")", "\"a\tb\"",
      "\"a\x7F\"",         R"("\u0000")",
  };
  for (const auto& token : tokens) {
    const auto strict = parse_strict(token, 4);
    const auto common = mirbex::common::json::parse(token);
    ASSERT_EQ(strict.has_value(), common.has_value()) << token;
    // Both parsers refused the token, so there is no text to compare.
    if (!strict) continue;
    ASSERT_NE(strict->as_string(), nullptr) << token;
    EXPECT_EQ(*strict->as_string(), common->get<std::string>()) << token;
  }
}

}  // namespace
