#include "mirbex/engine_compact/compact.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirbex;
using namespace mirbex::engine_compact;

struct CompactCase {
  const char* name;
  CompactionLevel level;
  std::string input;
  std::string expected;
};

void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.name; }

class CompactOutputTest : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactOutputTest, GivesTheExpectedText) {
  const auto& c = GetParam();
  EXPECT_EQ(compact_output(c.input, c.level), c.expected);
}

const std::string kBigObject =
    R"js({"items":[{"id":1,"name":"alpha"},{"id":2,"name":"beta"},{"id":3,"name":"gamma"},{"id":4,"name":"delta"}]})js";

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactOutputTest,
    ::testing::Values(
        CompactCase{"off_keeps_bytes", CompactionLevel::Off, "\x1b[1mA\r\n\n\n", "\x1b[1mA\r\n\n\n"},
        CompactCase{"empty_safe", CompactionLevel::Safe, "", "\n"},
        CompactCase{"empty_full", CompactionLevel::Full, "", "\n"},
        CompactCase{"empty_off", CompactionLevel::Off, "", ""},
        CompactCase{"progress", CompactionLevel::Safe, "10%\r50%\r100%\nDone", "100%\nDone"},
        // CRLF text keeps its lines: only the line-ending carriage return goes.
        CompactCase{"crlf_kept", CompactionLevel::Safe, "a\r\nb", "a\nb"},
        CompactCase{"crlf_progress", CompactionLevel::Safe, "1%\r99%\r\nok\r\n", "99%\nok"},
        CompactCase{"ansi", CompactionLevel::Safe, "\x1b[1;31mError\x1b[0m", "Error"},
        CompactCase{"lone_escape", CompactionLevel::Safe, "a\x1bZ \x1b[12~ b", "a\x1bZ \x1b[12~ b"},
        CompactCase{"blank_run", CompactionLevel::Safe, "ok\n\n\n\nok", "ok\n\nok"},
        CompactCase{"trailing_space", CompactionLevel::Safe, "x  \ny\t", "x\ny"},
        CompactCase{"leading_feeds", CompactionLevel::Safe, "\n\nabc", "abc"},
        CompactCase{"fold_similar", CompactionLevel::Full,
                    "Compiling alpha\nCompiling beta\nCompiling gamma\nCompiling delta\nDone",
                    "Compiling alpha\n[... 2 similar lines]\nCompiling delta\nDone"},
        CompactCase{"fold_identical", CompactionLevel::Full, "retry\nretry\nretry\nretry",
                    "retry\n[... 2 identical lines]\nretry"},
        CompactCase{"fold_three", CompactionLevel::Full, "r\nr\nr", "r\n[... 1 identical lines]\nr"},
        CompactCase{"fold_two", CompactionLevel::Full, "r\nr", "r\nr"},
        CompactCase{"fold_split_by_empty", CompactionLevel::Full, "r\nr\n\nr\nr", "r\nr\n\nr\nr"},
        CompactCase{"fold_wide_characters", CompactionLevel::Full, "\u6d4b\u8bd5\n\u6d4b\u8bd5\n\u6d4b\u8bd5",
                    "\u6d4b\u8bd5\n[... 1 identical lines]\n\u6d4b\u8bd5"},
        CompactCase{"json_spaces", CompactionLevel::Full, "{ \"b\" : 1 ,  \"a\" : [ 1, 2 ] }",
                    "{\"a\":[1,2],\"b\":1}"},
        CompactCase{"log_tag", CompactionLevel::Full, "[INFO] started {x}", "[INFO] started {x}"},
        CompactCase{"json_then_words", CompactionLevel::Full, "{\"a\": 1} and more", "{\"a\": 1} and more"},
        CompactCase{"json_already_compact", CompactionLevel::Full, "{\"a\":1}", "{\"a\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Folding runs before the JSON pass at the full level, so the layout is
// checked on its own here.
TEST(FormatValueTest, RelaysALabelledPrettyObject) {
  EXPECT_EQ(
      compact_json("  Result: " + Json::parse(kBigObject).dump(4) + "\n"),
      "Result: {\n  \"items\": [\n    {\"id\":1,\"name\":\"alpha\"},\n    {\"id\":2,\"name\":\"beta\"},\n"
      "    {\"id\":3,\"name\":\"gamma\"},\n    {\"id\":4,\"name\":\"delta\"}\n  ]\n}");
}

// Pretty-printed JSON is re-laid out at the full level, not folded into a
// marker that drops its records.
TEST(FormatValueTest, FullLevelKeepsTheRecordsOfPrettyJson) {
  const std::string out = compact_output(Json::parse(kBigObject).dump(4), CompactionLevel::Full);
  EXPECT_EQ(out,
            "{\n  \"items\": [\n    {\"id\":1,\"name\":\"alpha\"},\n    {\"id\":2,\"name\":\"beta\"},\n"
            "    {\"id\":3,\"name\":\"gamma\"},\n    {\"id\":4,\"name\":\"delta\"}\n  ]\n}");
}

TEST(FormatValueTest, BreaksArraysAbove80Bytes) {
  // ["aaaa...",...] of exactly 80 and 81 compact bytes.
  const Json at80 = Json::array({std::string(76, 'a')});
  ASSERT_EQ(common::json::to_text(at80).size(), 80u);
  EXPECT_EQ(format_value(at80, 0), common::json::to_text(at80));
  const Json at81 = Json::array({std::string(77, 'a')});
  EXPECT_EQ(format_value(at81, 0), "[\n  \"" + std::string(77, 'a') + "\"\n]");
}

struct ToonCase {
  const char* name;
  std::string input;
  std::string expected;  // empty: unchanged
};

void PrintTo(const ToonCase& c, std::ostream* os) { *os << c.name; }

class ToonTest : public ::testing::TestWithParam<ToonCase> {};

TEST_P(ToonTest, EncodesOnlyTabularArrays) {
  const auto& c = GetParam();
  EXPECT_EQ(compact_output_toon(c.input), c.expected.empty() ? c.input : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToonTest,
    ::testing::Values(
        ToonCase{"records",
                 R"js([{"id":1,"name":"Alice","role":"admin"},{"id":2,"name":"Bob","role":"user"}])js",
                 "[2]{id,name,role}:\n  1,Alice,admin\n  2,Bob,user"},
        ToonCase{"key_order", R"js( [{"b":1,"a":2},{"a":3,"b":4}] )js", "[2]{a,b}:\n  2,1\n  3,4"},
        ToonCase{"quoting", R"js([{"a":"x,y","b":"say \"hi\"","c":"line\nfeed","d":"back\\slash","e":""}])js",
                 "[1]{a,b,c,d,e}:\n  \"x,y\",\"say \\\"hi\\\"\",\"line\nfeed\",back\\slash,"},
        ToonCase{"scalars", R"js([{"a":null,"b":true,"c":1.5}])js", "[1]{a,b,c}:\n  null,true,1.5"},
        ToonCase{"numbers", "[1,2,3]", ""}, ToonCase{"empty_array", "[]", ""},
        ToonCase{"empty_object", "[{}]", ""}, ToonCase{"keys_differ", R"js([{"a":1},{"b":1}])js", ""},
        ToonCase{"counts_differ", R"js([{"a":1},{"a":1,"b":2}])js", ""},
        ToonCase{"nested", R"js([{"a":[1]}])js", ""},
        ToonCase{"embedded", R"js(Found: [{"id":1},{"id":2}] in total)js",
                 "Found: [2]{id}:\n  1\n  2 in total"},
        ToonCase{"log_tag_first", R"js([INFO] rows: [{"id":1}])js", ""},
        ToonCase{"bracket_in_string_whole", R"js([{"a":"x]"}])js", "[1]{a}:\n  x]"},
        ToonCase{"bracket_in_string_embedded", R"js(rows [{"a":"x]"}])js", ""}, ToonCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
