#include "mirbex/engine_config/compat.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {
namespace {

std::string text_of(const ProviderCompat& c) { return common::record::write_text(c); }

TEST(ProviderCompat, DefaultsByKind) {
  EXPECT_EQ(
      text_of(ProviderCompat::openai_defaults()),
      R"({"max_tokens_field":"max_tokens","merge_assistant_messages":true,"clean_orphan_tool_calls":true,)"
      R"("dedup_tool_results":true,"ensure_alternation":null,"merge_same_role":null,"sanitize_schema":null,)"
      R"("strip_patterns":null,"auto_tool_id":true,"api_path":null,"supports_thinking":false,)"
      R"("supports_effort":true,"effort_levels":["low","medium","high"]})");
  EXPECT_EQ(
      text_of(ProviderCompat::anthropic_defaults()),
      R"({"max_tokens_field":null,"merge_assistant_messages":null,"clean_orphan_tool_calls":null,)"
      R"("dedup_tool_results":null,"ensure_alternation":true,"merge_same_role":true,"sanitize_schema":null,)"
      R"("strip_patterns":null,"auto_tool_id":true,"api_path":null,"supports_thinking":true,)"
      R"("supports_effort":false,"effort_levels":null})");
  ProviderCompat bedrock = ProviderCompat::anthropic_defaults();
  bedrock.sanitize_schema = true;
  EXPECT_EQ(ProviderCompat::bedrock_defaults(), bedrock);
}

TEST(ProviderCompat, MergeReplacesSetFieldsWholeAndNeverClears) {
  ProviderCompat over;
  over.merge_assistant_messages = false;
  over.effort_levels = std::vector<std::string>{"high"};
  over.strip_patterns = std::vector<std::string>{};
  const ProviderCompat merged = ProviderCompat::merge(ProviderCompat::openai_defaults(), over);
  ProviderCompat expected = ProviderCompat::openai_defaults();
  expected.merge_assistant_messages = false;
  expected.effort_levels = std::vector<std::string>{"high"};
  expected.strip_patterns = std::vector<std::string>{};
  EXPECT_EQ(merged, expected);
  // The all-unset record is neutral on either side.
  EXPECT_EQ(ProviderCompat::merge(ProviderCompat::openai_defaults(), {}), ProviderCompat::openai_defaults());
  EXPECT_EQ(ProviderCompat::merge({}, ProviderCompat::openai_defaults()), ProviderCompat::openai_defaults());
}

TEST(SanitizeJsonSchema, Cases) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"type":["string","null"]}},"additionalProperties":false})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"type":"string"})",
       R"({"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"})"},
      {R"({"properties":{"x":{"type":"integer"}}})",
       R"({"properties":{"value":{"properties":{"x":{"type":"integer"}}}},"required":["value"],"type":"object"})"},
      {R"({"type":["object","null"],"properties":{}})",
       R"({"properties":{"value":{"properties":{},"type":"object"}},"required":["value"],"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":["string","integer"]},"b":{"type":["null"]},"c":{"type":[]}}})",
       R"({"properties":{"a":{"type":["string","integer"]},"b":{"type":["null"]},"c":{"type":[]}},"type":"object"})"},
      {R"({"type":"object","properties":{"additionalProperties":{"type":"string"},"k":{"type":"string"}}})",
       R"({"properties":{"k":{"type":"string"}},"type":"object"})"},
      {R"({"type":"object","items":[{"additionalProperties":true,"type":["null","number"]}]})",
       R"({"items":[{"type":"number"}],"type":"object"})"},
      {"5", R"({"properties":{"value":5},"required":["value"],"type":"object"})"},
      {R"({"type":"OBJECT"})",
       R"({"properties":{"value":{"type":"OBJECT"}},"required":["value"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    const Json input = common::json::parse(c.input).value();
    const Json copy = input;
    EXPECT_EQ(common::json::to_text(sanitize_json_schema(input)), c.expected) << c.input;
    EXPECT_EQ(input, copy) << "the argument is left alone";
  }
}

}  // namespace
}  // namespace mirbex::engine_config
