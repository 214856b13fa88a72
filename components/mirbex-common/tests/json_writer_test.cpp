/*
 * Checks how values become JSON text: number form, key order, escapes and indentation, along with
 * the comparison that tells an integer from a double. Expected texts are exact, since other code
 * and tests may compare output byte for byte.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "mirbex/common/json.hpp"

using mirbex::Json;
using mirbex::common::json::to_text;
using mirbex::common::json::write_double;

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The form changes at fixed sizes: 1e15 is written out and 1e16 takes an exponent, as 0.00001
  // and 1e-6 do at the small end. Negative zero equals zero, so only the text shows its sign.
  const Case cases[] = {
      {1.0, "1.0"},         {1e16, "1e16"},       {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"},   {0.1, "0.1"},
      {-2.5, "-2.5"},       {123.456, "123.456"}, {1.5e300, "1.5e300"},
      {0.0, "0.0"},         {-0.0, "-0.0"},       {12345678901234567.0, "1.2345678901234568e16"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonWriter, CompactSortedAndEscaped) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, -3, 2.5, "x\"\n\x01\xc3\xa9"});
  EXPECT_EQ(to_text(v), "{\"a\":[true,null,-3,2.5,\"x\\\"\\n\\u0001\xc3\xa9\"],\"b\":1}");
}

// Each byte that needs an escape, and its neighbours that do not, at every
// place of texts long enough to be scanned several bytes at a time.
TEST(JsonWriter, StringsEscapeEachByteWhereverItStands) {
  struct Case {
    char byte;
    std::string_view escaped;
  };
  // Space follows the last control byte, and the other neighbours stand beside the quote and the
  // backslash. 0xdc is a backslash with the high bit set, which a scan of several bytes must not
  // mistake for one. Bytes from 0x80 pass unchanged, even where they form no valid UTF-8.
  const Case cases[] = {
      {'"', "\\\""},    {'\\', "\\\\"},   {'\n', "\\n"},     {'\r', "\\r"},       {'\t', "\\t"},
      {'\b', "\\b"},    {'\f', "\\f"},    {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\x01', "\\u0001"},
      {' ', " "},       {'!', "!"},       {'#', "#"},        {'[', "["},          {']', "]"},
      {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xdc', "\xdc"},  {'\xff', "\xff"},
  };
  for (const auto& c : cases) {
    // The lengths lie around multiples of eight, so the byte falls in whole blocks as well as in
    // the remainder.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 23u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = c.byte;
        std::string expected = "\"";
        expected.append(at, 'a');
        expected.append(c.escaped);
        expected.append(length - at - 1, 'a');
        expected += '"';
        std::string out;
        mirbex::common::json::write_string(out, text);
        EXPECT_EQ(out, expected) << "byte " << int(static_cast<unsigned char>(c.byte)) << " at " << at
                                 << " of " << length;
      }
    }
  }
}

TEST(JsonWriter, SameValueTellsNumberKindsApart) {
  using mirbex::common::json::same_value;
  EXPECT_FALSE(same_value(Json(1), Json(1.0)));
  // Signed and unsigned don't matter when the value is the same; integer against double does, even
  // deep inside a container.
  EXPECT_TRUE(same_value(Json(1), Json(1u)));
  EXPECT_TRUE(same_value(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2]})")));
  EXPECT_FALSE(same_value(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2.0]})")));
}

TEST(JsonWriter, IndentCompactLeavesStringsAlone) {
  using mirbex::common::json::indent_compact;
  EXPECT_EQ(indent_compact(R"({"a":[],"b":{},"c":"x,{y}:[z]\\\"","d":[1,{"e":null}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"x,{y}:[z]\\\\\\\"\",\n  \"d\": [\n    1,\n    {\n     "
            " \"e\": null\n"
            "    }\n  ]\n}");
  // A string ends at the first quote that no backslash escapes, however
  // many backslashes come before it; one without an end runs to the end.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["a\\",1])", "[\n  \"a\\\\\",\n  1\n]"},
      {R"(["\\\"x,y\\\\",{}])", "[\n  \"\\\\\\\"x,y\\\\\\\\\",\n  {}\n]"},
      {R"({"":""})", "{\n  \"\": \"\"\n}"},
      {R"(["open,{)", "[\n  \"open,{"},
  };
  // Two or four backslashes before a quote escape each other and the string ends there; after
  // three, the quote belongs to the string.
  for (const auto& [compact, laid_out] : cases) EXPECT_EQ(indent_compact(compact), laid_out) << compact;
}
