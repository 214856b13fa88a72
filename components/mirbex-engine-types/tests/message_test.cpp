/*
 * Pins the stored JSON form of content blocks, messages, token usage and compaction metadata. The
 * table tests send text through round_trip, which reads it into a type and writes it back or
 * yields the error text, so one expected string covers acceptance, normalisation and refusal
 * alike. Other tests build values in code and check comparison, addition and the marker text.
 * Error texts are matched exactly, positions included, so renaming or reordering record fields
 * shows up here.
 */
#include "mirbex/engine_types/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_types/compact.hpp"

namespace mirbex::engine_types {
namespace {

namespace record = common::record;

// Folds both outcomes into one string, so a table row can expect either stored JSON or a refusal.
// The prefix keeps them apart, since a written record starts with a brace.
template <class T>
std::string written_or_error(const std::expected<T, record::ReadError>& read) {
  return read.has_value() ? record::write_text(*read) : "error: " + read.error().message;
}

// Reads stored text and gives the record written back, or the error.
template <class T>
std::string round_trip(std::string_view text) {
  // T appears only in the result of the read, so callers must name it: round_trip<Message>(text).
  return written_or_error(record::read_text<T>(text));
}

// The same through an in-memory JSON value (errors then have no position).
template <class T>
std::string round_trip_value(std::string_view text) {
  const auto value = common::json::parse(text);
  // A prefix of its own keeps malformed test input from passing for a refusal by the record
  // reader.
  if (!value.has_value()) return "parse error: " + value.error();
  return written_or_error(record::read_json<T>(*value));
}

// Both views point at string literals, which outlive the tables.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// The accepted rows show what is normalised: the tag may stand anywhere but is written first,
// unknown keys such as cache_control are dropped, and the keys inside input come out sorted. A
// null input is kept as a value, while a null extra or signature counts as absent and disappears.
// In the refusals, a missing field is reported at the closing brace (column 43 for input) and a
// duplicate at the end of the repeated key (column 32 for text).
TEST(ContentBlock, ReadAndWritten) {
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"text":"hi","type":"text","cache_control":{"type":"ephemeral"}})",
       R"({"type":"text","text":"hi"})"},
      {R"({"type":"tool_use","id":"c1","name":"Read","input":{"b":1,"a":[true]}})",
       R"({"type":"tool_use","id":"c1","name":"Read","input":{"a":[true],"b":1}})"},
      {R"({"type":"tool_use","id":"c1","name":"Read","input":null})",
       R"({"type":"tool_use","id":"c1","name":"Read","input":null})"},
      {R"({"type":"tool_use","id":"c1","name":"Read","input":{},"extra":null})",
       R"({"type":"tool_use","id":"c1","name":"Read","input":{}})"},
      {R"({"type":"tool_use","id":"c1","name":"Read","input":{},"extra":{"google":{"sig":"x"}}})",
       R"({"type":"tool_use","id":"c1","name":"Read","input":{},"extra":{"google":{"sig":"x"}}})"},
      {R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false})",
       R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false})"},
      {R"({"type":"thinking","thinking":"hm"})", R"({"type":"thinking","thinking":"hm"})"},
      {R"({"type":"thinking","thinking":"hm","signature":null})", R"({"type":"thinking","thinking":"hm"})"},
      {R"({"type":"thinking","thinking":"hm","signature":"s"})",
       R"({"type":"thinking","thinking":"hm","signature":"s"})"},
      // Refusals.
      {R"({"type":"tool_use","id":"c1","name":"Read"})", "error: missing field `input` at line 1 column 43"},
      {R"({"type":"tool_result","tool_use_id":"c1","content":"ok"})",
       "error: missing field `is_error` at line 1 column 56"},
      {R"({"type":"tool_result","tool_use_id":"c1","content":{"a":1},"is_error":true})",
       "error: invalid type: map, expected a string at line 1 column 52"},
      {R"({"type":"text","text":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"text":"hi"})", "error: missing field `type` at line 1 column 13"},
      {R"({"type":"image","text":"hi"})",
       "error: unknown variant `image`, expected one of `text`, `tool_use`, `tool_result`, `thinking` at "
       "line 1 "
       "column 15"},
      {R"({"type":"text","text":"a","text":"b"})", "error: duplicate field `text` at line 1 column 32"},
      {R"({"type":"text","type":"text","text":"a"})", "error: duplicate field `type` at line 1 column 21"},
      {R"("text")",
       "error: invalid type: string \"text\", expected internally tagged enum ContentBlock at line 1 "
       "column 6"},
      {R"({"type":"thinking","signature":"s"})", "error: missing field `thinking` at line 1 column 35"},
  };
  // The rows have no names, so the input is printed to identify a failing one; EXPECT_EQ lets the
  // later rows still run.
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentBlock>(c.input), c.expected) << c.input;
}

TEST(ContentBlock, VariantNamedInArrayForm) {
  // In array form the first element names the variant and the rest are its fields by position.
  // Only "c1" remains here, giving length 1 against the 4 fields of ToolUse; the optional extra
  // counts too.
  EXPECT_EQ(round_trip_value<ContentBlock>(R"(["tool_use","c1"])"),
            "error: invalid length 1, expected struct variant ContentBlock::ToolUse with 4 elements");
  // Read from a value instead of text, the same kind of type error ends without a line and column.
  EXPECT_EQ(round_trip_value<ContentBlock>(R"({"type":"thinking","thinking":1})"),
            "error: invalid type: integer `1`, expected a string");
}

// Timestamps are normalised to UTC, so 12:20:30+02:00 comes back as 10:20:30Z, and fractions keep
// three, six or nine digits as needed. A null timestamp is dropped like an absent one. Role names
// are case-sensitive. An error inside a nested block is placed at that block: column 68 is the
// brace closing the second text block, not the end of the message.
TEST(Message, ReadAndWritten) {
  const Case cases[] = {
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}],)"
       R"("timestamp":"2024-05-01T10:20:30.250Z"})",
       R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}],)"
       R"("timestamp":"2024-05-01T10:20:30.250Z"})"},
      {R"({"role":"user","content":[],"timestamp":"2024-05-01T12:20:30+02:00"})",
       R"({"role":"user","content":[],"timestamp":"2024-05-01T10:20:30Z"})"},
      {R"({"role":"user","content":[],"timestamp":null,"id":7})", R"({"role":"user","content":[]})"},
      {R"({"role":"tool","content":[],"timestamp":"2024-05-01T10:20:30.123456789Z"})",
       R"({"role":"tool","content":[],"timestamp":"2024-05-01T10:20:30.123456789Z"})"},
      {R"({"role":"system","content":[],"timestamp":"2024-05-01T10:20:30.000001Z"})",
       R"({"role":"system","content":[],"timestamp":"2024-05-01T10:20:30.000001Z"})"},
      // Refusals.
      {R"({"content":[]})", "error: missing field `role` at line 1 column 14"},
      {R"({"role":"user"})", "error: missing field `content` at line 1 column 15"},
      {R"({"role":"User","content":[]})",
       "error: unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at line 1 "
       "column 14"},
      {R"({"role":"user","role":"user","content":[]})", "error: duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","content":[],"timestamp":"yesterday"})",
       "error: invalid value: string \"yesterday\", expected an RFC 3339 date-time at line 1 column 51"},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text"}]})",
       "error: missing field `text` at line 1 column 68"},
      {R"([])", "error: invalid length 0, expected struct Message with 3 elements at line 1 column 2"},
      {R"("user")", "error: invalid type: string \"user\", expected struct Message at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Message>(c.input), c.expected) << c.input;
}

TEST(Message, NowStampsTheCurrentTimeAndBuiltValuesCompare) {
  const auto before = UtcTime::now();
  const Message m = Message::now(Role::Assistant, {content_block::Text{"x"}});
  ASSERT_TRUE(m.timestamp.has_value());
  // The bounds are inclusive because two clock reads in a row may give the same time.
  EXPECT_GE(*m.timestamp, before);
  EXPECT_LE(*m.timestamp, UtcTime::now());

  Message copy = m;
  EXPECT_EQ(copy, m);
  // Changing text deep inside the copy shows that equality looks into the blocks and that the copy
  // shares no content with m.
  std::get<content_block::Text>(copy.content[0]).text = "y";
  EXPECT_NE(copy, m);
  // Equality after storing needs the timestamp written at the clock's full precision. On a read
  // error value() throws, which fails the test.
  EXPECT_EQ(record::read_text<Message>(record::write_text(m)).value(), m);
}

// The two cache counts may be missing and are then written as 0; the other two are required. The
// largest u64, 18446744073709551615, survives exactly, while one more no longer fits an integer,
// is parsed as floating point and is refused by type. A negative integer is refused by value
// instead.
TEST(TokenUsage, ReadAndWritten) {
  const Case cases[] = {
      {R"({"input_tokens":3,"output_tokens":4})",
       R"({"input_tokens":3,"output_tokens":4,"cache_creation_tokens":0,"cache_read_tokens":0})"},
      {R"({"input_tokens":18446744073709551615,"output_tokens":0,"cache_creation_tokens":1,"cache_read_tokens":2})",
       R"({"input_tokens":18446744073709551615,"output_tokens":0,"cache_creation_tokens":1,"cache_read_tokens":2})"},
      {R"({"input_tokens":3})", "error: missing field `output_tokens` at line 1 column 18"},
      {R"({"input_tokens":-1,"output_tokens":0})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"input_tokens":1.5,"output_tokens":0})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"input_tokens":18446744073709551616,"output_tokens":0})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
      {R"(5)", "error: invalid type: integer `5`, expected struct TokenUsage at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<TokenUsage>(c.input), c.expected) << c.input;
}

TEST(TokenUsage, AddsFieldByField) {
  // Different numbers in every field expose a sum that lands in the wrong one.
  TokenUsage total{1, 2, 3, 4};
  total += TokenUsage{10, 20, 30, 40};
  EXPECT_EQ(total, (TokenUsage{11, 22, 33, 44}));
}

TEST(CompactMetadata, MarkerText) {
  EXPECT_EQ(compact_marker_text({CompactTrigger::Auto, 150000, 42}),
            "[Conversation compacted]\n"
            R"({"trigger":"auto","pre_compact_tokens":150000,"messages_summarized":42})");
  // Written on its own the record has no heading line, and zero counts are kept.
  EXPECT_EQ(record::write_text(CompactMetadata{CompactTrigger::Manual, 0, 0}),
            R"({"trigger":"manual","pre_compact_tokens":0,"messages_summarized":0})");
}

}  // namespace
}  // namespace mirbex::engine_types
