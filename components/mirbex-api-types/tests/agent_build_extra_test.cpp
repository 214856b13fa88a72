/*
 * Pins how the records behind agent construction are read from JSON and written back. The read
 * tests fill a table of cases, each pairing an input with the text expected after reading and
 * writing it again, or with an `error:` text, and check_reads runs the table. Two constants hold
 * the text of a record read from `{}`, and `with` edits them so that a case shows only the fields
 * it changes. The remaining tests compare written text directly, which fixes key order and the
 * choice between null and a missing key.
 */
#include "mirbex/api_types/agent_build_extra.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::agent_build_extra {
namespace {

using namespace testing;

// AcpBuildExtra with every member none or empty, written back.
const std::string kEmptyAcp =
    R"({"agent_id":null,"backend":null,"cli_path":null,"agent_name":null,"custom_agent_id":null,)"
    R"("preset_context":null,"skills":[],"preset_assistant_id":null,"session_mode":null,"current_model_id":null,)"
    R"("cron_job_id":null,"team_mcp_stdio_config":null,"guide_mcp_config":null,"mcp_server_ids":null,)"
    R"("session_mcp_servers":[],"user_id":null})";

// Unlike the ACP text above, this one is not all null or empty: a missing max_tokens reads as
// 32768. The 13 keys stand in the order the array form fills them, so reordering the record's
// fields breaks both this text and the positional cases.
const std::string kEmptyMirbex =
    R"({"system_prompt":null,"preset_rules":null,"max_tokens":32768,"context_window":null,"max_turns":null,)"
    R"("session_mode":null,"team_mcp_stdio_config":null,"guide_mcp_config":null,"mcp_server_ids":null,)"
    R"("session_mcp_servers":[],"backend":null,"user_id":null,"created_by":null})";

// Replaces the first match only and returns the text unchanged when there is none, so a mistyped
// `from` leaves the default in the expected text. Callers include the key's opening quote:
// `"agent_id":null` then cannot match inside `"custom_agent_id":null`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// An object may leave out any key and an array may be empty or stop early, so `{}` and `[]` read
// alike; keys the record does not know, such as `cronJobId`, are ignored. Null is accepted for an
// optional field but not for the two lists, whose empty default applies only when the key is
// missing.
TEST(AcpBuildExtra, ReadFromExtra) {
  const std::string guide = R"({"port":7000,"token":"g","binary_path":"/b"})";
  // The array form goes by position. The record has 16 fields with skills seventh and
  // session_mcp_servers fifteenth, so 16 nulls fail at skills, the same row with `[]` in those two
  // places reads as empty, and a 17th element is refused even though it is null.
  const ReadCase cases[] = {
      value_case<AcpBuildExtra>("{}", kEmptyAcp),
      value_case<AcpBuildExtra>("[]", kEmptyAcp),
      value_case<AcpBuildExtra>(R"({"cronJobId":"j","teamId":"t","model":"m","current_mode_id":"x"})",
                                kEmptyAcp),
      value_case<AcpBuildExtra>(R"(["a1","claude"])",
                                with(with(kEmptyAcp, R"("agent_id":null)", R"("agent_id":"a1")"),
                                     R"("backend":null)", R"("backend":"claude")")),
      value_case<AcpBuildExtra>(R"({"mcp_server_ids":[],"backend":""})",
                                with(with(kEmptyAcp, R"("mcp_server_ids":null)", R"("mcp_server_ids":[])"),
                                     R"("backend":null)", R"("backend":"")")),
      value_case<AcpBuildExtra>(R"({"mcp_server_ids":null,"cron_job_id":null,"team_mcp_stdio_config":null,)"
                                R"("guide_mcp_config":null})",
                                kEmptyAcp),
      value_case<AcpBuildExtra>(
          R"({"guide_mcp_config":)" + guide + "}",
          with(kEmptyAcp, R"("guide_mcp_config":null)", R"("guide_mcp_config":)" + guide)),
      value_case<AcpBuildExtra>(R"({"skills":null})", "error: invalid type: null, expected a sequence"),
      value_case<AcpBuildExtra>(R"({"session_mcp_servers":null})",
                                "error: invalid type: null, expected a sequence"),
      value_case<AcpBuildExtra>(R"({"skills":["a",1]})",
                                "error: invalid type: integer `1`, expected a string"),
      value_case<AcpBuildExtra>(R"({"agent_id":5})", "error: invalid type: integer `5`, expected a string"),
      value_case<AcpBuildExtra>(R"({"cron_job_id":true})",
                                "error: invalid type: boolean `true`, expected a string"),
      value_case<AcpBuildExtra>(R"({"guide_mcp_config":{"port":7000,"binary_path":"/b"}})",
                                "error: missing field `token`"),
      value_case<AcpBuildExtra>(
          R"({"session_mcp_servers":[{"id":"1","name":"n","transport":{"type":"ws"}}]})",
          "error: unknown variant `ws`, expected one of `stdio`, `http`, `sse`, "
          "`streamable_http`"),
      value_case<AcpBuildExtra>(
          R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
          "error: invalid type: null, expected a sequence"),
      value_case<AcpBuildExtra>(
          R"([null,null,null,null,null,null,[],null,null,null,null,null,null,null,[],null])", kEmptyAcp),
      value_case<AcpBuildExtra>(
          R"([null,null,null,null,null,null,[],null,null,null,null,null,null,null,[],null,null])",
          "error: invalid length 17, expected fewer elements in array"),
      value_case<AcpBuildExtra>("null", "error: invalid type: null, expected struct AcpBuildExtra"),
      value_case<AcpBuildExtra>(R"("x")", "error: invalid type: string \"x\", expected struct AcpBuildExtra"),
  };
  check_reads(cases);

  // A stored extra as conversation creation leaves it: secrets stripped.
  const auto extra = common::json::parse(
      R"({"backend":"claude","skills":["pdf"],"session_mcp_servers":[{"id":"m","name":"fs",)"
      R"("transport":{"type":"stdio","command":"npx","args":["srv"]}},{"id":"w","name":"web",)"
      R"("transport":{"type":"http","url":"https://x"}}],"mcp_statuses":[{"id":"m","name":"fs","status":"loaded"}]})");
  ASSERT_TRUE(extra.has_value());
  // The extra also carries mcp_statuses, which has no field in the record; the read has to pass
  // over it and still succeed.
  const auto read = common::record::read_json<AcpBuildExtra>(*extra);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->session_mcp_servers.size(), 2u);
  // std::get throws if the transport was read as another alternative, so this also checks that
  // `type` picked the right one.
  EXPECT_EQ(std::get<SessionMcpStdio>(read->session_mcp_servers[0].transport).args,
            std::vector<std::string>{"srv"});
  // The input gives no env for the stdio server and no headers for the http one; both must read as
  // empty rather than fail the whole record.
  EXPECT_TRUE(std::get<SessionMcpStdio>(read->session_mcp_servers[0].transport).env.empty());
  EXPECT_TRUE(std::get<SessionMcpHttp>(read->session_mcp_servers[1].transport).headers.empty());
  EXPECT_EQ(read->skills, std::vector<std::string>{"pdf"});
}

// Errors from value_case carry no position, while those from text_case end in a line and column.
// In the duplicate key case, column 36 is the closing quote of the second `system_prompt`, so the
// refusal comes before its value is read.
TEST(MirbexBuildExtra, ReadFromExtra) {
  // max_tokens is a u32: 0 and 4294967295 are kept, 4294967296 and -1 are refused as values, and
  // 1.5, "100" and null as types. An explicit 0 is therefore not replaced by the default.
  // max_turns is wider and takes 18446744073709551615, the largest unsigned 64-bit value.
  const ReadCase cases[] = {
      value_case<MirbexBuildExtra>("{}", kEmptyMirbex),
      value_case<MirbexBuildExtra>("[]", kEmptyMirbex),
      value_case<MirbexBuildExtra>(R"({"max_tokens":0})",
                                   with(kEmptyMirbex, R"("max_tokens":32768)", R"("max_tokens":0)")),
      value_case<MirbexBuildExtra>(R"({"max_tokens":4294967295})",
                                   with(kEmptyMirbex, R"("max_tokens":32768)", R"("max_tokens":4294967295)")),
      value_case<MirbexBuildExtra>(R"({"max_tokens":4294967296})",
                                   "error: invalid value: integer `4294967296`, expected u32"),
      value_case<MirbexBuildExtra>(R"({"max_tokens":-1})",
                                   "error: invalid value: integer `-1`, expected u32"),
      value_case<MirbexBuildExtra>(R"({"max_tokens":1.5})",
                                   "error: invalid type: floating point `1.5`, expected u32"),
      value_case<MirbexBuildExtra>(R"({"max_tokens":"100"})",
                                   "error: invalid type: string \"100\", expected u32"),
      value_case<MirbexBuildExtra>(R"({"max_tokens":null})", "error: invalid type: null, expected u32"),
      value_case<MirbexBuildExtra>(
          R"({"context_window":null,"max_turns":18446744073709551615})",
          with(kEmptyMirbex, R"("max_turns":null)", R"("max_turns":18446744073709551615)")),
      value_case<MirbexBuildExtra>(R"({"context_window":-5})",
                                   "error: invalid value: integer `-5`, expected u64"),
      value_case<MirbexBuildExtra>(R"({"session_mcp_servers":null})",
                                   "error: invalid type: null, expected a sequence"),
      value_case<MirbexBuildExtra>(R"({"session_mcp_servers":[],"teamId":"t","agent_id":"a","cli_path":"c"})",
                                   kEmptyMirbex),
      value_case<MirbexBuildExtra>(
          R"({"team_mcp_stdio_config":{"team_id":"t","port":1,"token":"k","slot_id":"s"}})",
          "error: missing field `binary_path`"),
      value_case<MirbexBuildExtra>(
          R"(["sys","rules"])",
          with(with(kEmptyMirbex, R"("system_prompt":null)", R"("system_prompt":"sys")"),
               R"("preset_rules":null)", R"("preset_rules":"rules")")),
      value_case<MirbexBuildExtra>(
          R"([null,null,1,null,null,null,null,null,null,[],null,null,"remote",null])",
          "error: invalid length 14, expected fewer elements in array"),
      value_case<MirbexBuildExtra>("true",
                                   "error: invalid type: boolean `true`, expected struct MirbexBuildExtra"),
      // Read from text, a key given twice is refused even with the same value.
      text_case<MirbexBuildExtra>(R"({"system_prompt":"a","system_prompt":"a"})",
                                  "error: duplicate field `system_prompt` at line 1 column 36"),
  };
  check_reads(cases);
  // The record's own empty value differs from what `{}` reads as.
  EXPECT_EQ(MirbexBuildExtra{}.max_tokens, 0u);
}

// Unset optional members leave no key, while an empty string is still a value: the last case
// writes `"description":""`. AcpModelInfo below behaves differently and writes null.
TEST(SlashCommandItem, OptionalKeysLeftOut) {
  SlashCommandItem item{"compact", "Compact the conversation", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(as_text(item), R"({"command":"compact","description":"Compact the conversation"})");
  item.completion_behavior = SlashCommandCompletionBehavior::NeutralTipOnEmpty;
  item.empty_turn_tip_code = "compacted";
  // Given as z then a, expected as a then z: the Json object sorts its keys, so insertion order is
  // not kept.
  item.empty_turn_tip_params = Json{{"z", 1}, {"a", 2}};
  EXPECT_EQ(as_text(item),
            R"({"command":"compact","description":"Compact the conversation",)"
            R"("completion_behavior":"neutral_tip_on_empty","empty_turn_tip_code":"compacted",)"
            R"("empty_turn_tip_params":{"a":2,"z":1}})");
  const std::vector<SlashCommandItem> list = {{"a", "", SlashCommandCompletionBehavior::Normal, {}, {}}};
  EXPECT_EQ(as_text(list), R"([{"command":"a","description":"","completion_behavior":"normal"}])");
}

// Unset members are written as null and an empty list as `[]`, so the three keys are present even
// in an empty record. Reading the text back must yield an equal record.
TEST(AcpModelInfo, NoKeyLeftOut) {
  EXPECT_EQ(as_text(AcpModelInfo{}),
            R"({"current_model_id":null,"current_model_label":null,"available_models":[]})");
  const AcpModelInfo info{"m2", "Model 2", {{"m1", "Model 1"}, {"m2", "Model 2"}}};
  EXPECT_EQ(as_text(info), R"({"current_model_id":"m2","current_model_label":"Model 2","available_models":[)"
                           R"({"id":"m1","label":"Model 1"},{"id":"m2","label":"Model 2"}]})");
  auto back = common::record::read_text<AcpModelInfo>(as_text(info));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace mirbex::api_types::agent_build_extra
