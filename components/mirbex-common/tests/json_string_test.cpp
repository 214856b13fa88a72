// The one JSON string scanner: where a token ends, what it decodes to, and
// the fault and position of a refused one, as the parser reports them.

#include "mirbex/common/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/json.hpp"

namespace mirbex::common::json {
namespace {

TEST(JsonString, EndsAfterTheClosingQuoteAndDecodesEscapes) {
  struct Case {
    std::string text;
    std::size_t end;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain" tail)", 7, "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", 22, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", 14, "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", 14, "\xF0\x9F\x98\x80"},
      {"\"\xE2\x82\xAC\"", 5, "\xE2\x82\xAC"},
      {"\"\x7F\"", 3, "\x7F"},
  };
  for (const auto& c : cases) {
    std::string value;
    const auto end = scan_string(c.text, 0, &value);
    ASSERT_TRUE(end) << c.text << ": " << end.error().message;
    EXPECT_EQ(*end, c.end) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    const auto checked = scan_string(c.text, 0);  // checking alone ends at the same place
    ASSERT_TRUE(checked) << c.text;
    EXPECT_EQ(*checked, *end) << c.text;
  }
}

TEST(JsonString, RefusalsNameTheFaultAndTheFailingByte) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t pos;
  };
  const Case cases[] = {
      {R"("open)", "EOF while parsing a string", 5},
      {R"("a\)", "EOF while parsing a string", 3},
      {R"("\x")", "invalid escape", 3},
      {R"("\u12")", "EOF while parsing a string", 6},
      {R"("\u12g4")", "invalid escape", 6},
      {R"("\udc00")", "lone leading surrogate in hex escape", 7},
      {R"("\ud800x")", "unexpected end of hex escape", 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 9},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 13},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
      {"\"a\xC3(\"", "invalid unicode code point", 3},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 2},
  };
  for (const auto& c : cases) {
    const auto end = scan_string(c.text, 0);
    ASSERT_FALSE(end) << c.text;
    EXPECT_EQ(end.error().message, c.message) << c.text;
    EXPECT_EQ(end.error().pos, c.pos) << c.text;
    // The parser reports the scanner's fault as it is.
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().rfind(c.message, 0), 0u) << parsed.error();
  }
}

// A reader that marks lone surrogates instead of refusing them: each lone one
// is read as U+FFFD, its six characters alone, and noted, as is an escaped
// NUL; every other refusal stays.
TEST(JsonString, GivenNotesLoneSurrogatesAreReadAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::size_t end;
    std::string value;
    bool lone;
    bool nul;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", 14, "\xF0\x9F\x98\x80", false, false},
      {R"("\ud800")", 8, fffd, true, false},
      {R"("\udc00x")", 9, fffd + "x", true, false},
      {R"("\ud800\u0041")", 14, fffd + "A", true, false},
      {R"("\ud800\ud83d\ude00")", 20, fffd + "\xF0\x9F\x98\x80", true, false},
      {R"("\uDBFF\uDFFF")", 14, "\xF4\x8F\xBF\xBF", false, false},
      {R"("\ud800\n")", 10, fffd + "\n", true, false},
      {R"("a\u0000b")", 10, std::string("a\0b", 3), false, true},
  };
  for (const auto& c : cases) {
    std::string value;
    StringNotes notes;
    const auto end = scan_string(c.text, 0, &value, &notes);
    ASSERT_TRUE(end) << c.text << ": " << end.error().message;
    EXPECT_EQ(*end, c.end) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(notes.lone_surrogate, c.lone) << c.text;
    EXPECT_EQ(notes.nul, c.nul) << c.text;
  }
  for (const std::string text :
       {R"("\ud800\uZZZZ")", R"("\ud80")", R"("\x")", "\"a\tb\"", "\"\xED\xA0\x80\""}) {
    StringNotes notes;
    EXPECT_FALSE(scan_string(text, 0, nullptr, &notes)) << text;
  }
}

}  // namespace
}  // namespace mirbex::common::json
