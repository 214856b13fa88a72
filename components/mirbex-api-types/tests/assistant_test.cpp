/*
 * Pins the JSON form of the assistant records in both directions. Requests go through a table that
 * pairs an input text with the text written back after reading, or with the full error message
 * including its column. Replies are built in memory and compared with their written text. The two
 * sides treat absence differently: a request writes an absent optional field as null, while a
 * reply leaves absent optionals and empty lists out.
 */
#include "mirbex/api_types/assistant.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::assistant {
namespace {

using namespace testing;

// The tail shared by create and update results when nothing after `name` was given: 14 keys, all
// null. It has no leading comma but does close the object, so a caller puts a prefix ending in a
// comma in front, such as `{"id":null,"name":"Writer",`. Comparison is by text, so a field added
// to these records must also appear here, at the place where it is written.
const std::string kCreateNone =
    R"("description":null,"avatar":null,"preset_agent_type":null,"enabled_skills":null,"custom_skill_names":null,)"
    R"("disabled_builtin_skills":null,"prompts":null,"models":null,"name_i18n":null,"description_i18n":null,)"
    R"("prompts_i18n":null,"recommended_prompts":null,"recommended_prompts_i18n":null,"defaults":null})";

// Optional elements may be missing from the end of an array, required ones may not. `[null,"W"]`
// gives 2 of 16 elements and reads, while `["W"]` fills `id` and then fails because nothing is
// left for `name`. An update has no required field and no `id`, so both `{}` and `[]` read as all
// null.
TEST(AssistantRequests, Read) {
  // The column in an error is where reading stopped. A missing field is found at the closing
  // brace, so the second import element fails at column 38. An out-of-range number is reported at
  // its last digit: 2147483648 is one above the i32 maximum and ends at column 24. A list default
  // without `value` becomes `[]`, but an explicit null there is refused, because only absence
  // brings in the empty list.
  const ReadCase cases[] = {
      text_case<CreateAssistantRequest>(R"({"name":"Writer"})",
                                        R"({"id":null,"name":"Writer",)" + kCreateNone),
      text_case<CreateAssistantRequest>("{}", "error: missing field `name` at line 1 column 2"),
      text_case<CreateAssistantRequest>(R"({"name":null})",
                                        "error: invalid type: null, expected a string at line 1 column 12"),
      text_case<CreateAssistantRequest>(R"({"name":"a","name":"b"})",
                                        "error: duplicate field `name` at line 1 column 18"),
      text_case<CreateAssistantRequest>(R"({"id":null,"name":"W","defaults":null})",
                                        R"({"id":null,"name":"W",)" + kCreateNone),
      // The array form starts with `id`: a lone name is read as the id.
      text_case<CreateAssistantRequest>(R"([null,"W"])", R"({"id":null,"name":"W",)" + kCreateNone),
      text_case<CreateAssistantRequest>(
          R"(["W"])",
          "error: invalid length 1, expected struct CreateAssistantRequest with 16 "
          "elements at line 1 column 5"),
      text_case<CreateAssistantRequest>(
          R"(["a1","W","d",null,"acp",["s1"]])",
          R"({"id":"a1","name":"W","description":"d","avatar":null,"preset_agent_type":"acp",)"
          R"("enabled_skills":["s1"],"custom_skill_names":null,"disabled_builtin_skills":null,"prompts":null,)"
          R"("models":null,"name_i18n":null,"description_i18n":null,"prompts_i18n":null,)"
          R"("recommended_prompts":null,"recommended_prompts_i18n":null,"defaults":null})"),
      // A locale given twice keeps the second text.
      text_case<CreateAssistantRequest>(
          R"({"name":"W","name_i18n":{"zh-CN":"a","zh-CN":"b"},"prompts_i18n":{"en-US":["p"]}})",
          R"({"id":null,"name":"W","description":null,"avatar":null,"preset_agent_type":null,)"
          R"("enabled_skills":null,"custom_skill_names":null,"disabled_builtin_skills":null,"prompts":null,)"
          R"("models":null,"name_i18n":{"zh-CN":"b"},"description_i18n":null,"prompts_i18n":{"en-US":["p"]},)"
          R"("recommended_prompts":null,"recommended_prompts_i18n":null,"defaults":null})"),
      text_case<CreateAssistantRequest>(R"({"name":"W","name_i18n":{"en-US":null}})",
                                        "error: invalid type: null, expected a string at line 1 column 37"),
      text_case<CreateAssistantRequest>(R"({"name":"W","defaults":{"model":{"value":"gpt"}}})",
                                        "error: missing field `mode` at line 1 column 47"),
      text_case<UpdateAssistantRequest>("{}", R"({"name":null,)" + kCreateNone),
      text_case<UpdateAssistantRequest>("[]", R"({"name":null,)" + kCreateNone),
      text_case<UpdateAssistantRequest>(
          R"({"defaults":{"skills":{"mode":"auto"},"model":["fixed","gpt"]}})",
          R"({"name":null,"description":null,"avatar":null,"preset_agent_type":null,"enabled_skills":null,)"
          R"("custom_skill_names":null,"disabled_builtin_skills":null,"prompts":null,"models":null,)"
          R"("name_i18n":null,"description_i18n":null,"prompts_i18n":null,"recommended_prompts":null,)"
          R"("recommended_prompts_i18n":null,"defaults":{"model":{"mode":"fixed","value":"gpt"},)"
          R"("permission":null,"skills":{"mode":"auto","value":[]},"mcps":null}})"),
      text_case<UpdateAssistantRequest>(R"({"defaults":{"skills":{"mode":"auto","value":null}}})",
                                        "error: invalid type: null, expected a sequence at line 1 column 49"),
      // Any mode reads; the assistant service refuses other words.
      text_case<AssistantDefaultListRequest>(R"(["sometimes"])", R"({"mode":"sometimes","value":[]})"),
      text_case<AssistantDefaultScalarRequest>(R"("auto")",
                                               "error: invalid type: string \"auto\", expected struct "
                                               "AssistantDefaultScalarRequest at line 1 column 6"),
      text_case<SetAssistantStateRequest>(R"({"sort_order":-1})",
                                          R"({"enabled":null,"sort_order":-1,"last_used_at":null})"),
      text_case<SetAssistantStateRequest>(
          R"({"sort_order":2147483648})",
          "error: invalid value: integer `2147483648`, expected i32 at line 1 "
          "column 24"),
      text_case<SetAssistantStateRequest>(
          R"({"sort_order":3000000000})",
          "error: invalid value: integer `3000000000`, expected i32 at line 1 "
          "column 24"),
      text_case<SetAssistantStateRequest>(R"({"last_used_at":1.0})",
                                          "error: invalid type: floating point `1.0`, expected i64 at line 1 "
                                          "column 19"),
      text_case<ImportAssistantsRequest>("{}", "error: missing field `assistants` at line 1 column 2"),
      // One unreadable element refuses the whole import.
      text_case<ImportAssistantsRequest>(R"({"assistants":[{"name":"a"},{"id":"b"}]})",
                                         "error: missing field `name` at line 1 column 38"),
      text_case<ImportAssistantsRequest>(R"({"assistants":[[null,"a"]]})",
                                         R"({"assistants":[{"id":null,"name":"a",)" + kCreateNone + "]}"),
  };
  check_reads(cases);
}

TEST(AssistantResponse, Written) {
  AssistantResponse a;
  a.id = "a1";
  a.source = AssistantSource::Builtin;
  a.name = "Writer";
  a.preset_agent_type = "mirbex";
  // `enabled` and `sort_order` were not assigned, yet they appear with their defaults, true and 0.
  // A default value of these two is still data for the client, unlike an empty list or map, whose
  // key is dropped.
  EXPECT_EQ(as_text(a), R"({"id":"a1","source":"builtin","name":"Writer","enabled":true,"sort_order":0,)"
                        R"("preset_agent_type":"mirbex"})");
  // The second stage reuses the same object, so the id, name and agent type set above carry over
  // into the longer text.
  a.source = AssistantSource::User;
  a.name_i18n = {{"zh-CN", "W"}};
  a.description = "d";
  a.avatar = "/api/assistants/a1/avatar";
  // The sort order is signed in replies too, matching the request row that reads -1.
  a.sort_order = -2;
  a.enabled_skills = {"s"};
  a.prompts_i18n = {{"en-US", {"p1", "p2"}}};
  a.models = {"gpt"};
  a.last_used_at = 9;
  // Keys come out in a fixed order, not in the order of assignment: `preset_agent_type` was set in
  // the first stage but is written after `sort_order`.
  EXPECT_EQ(
      as_text(a),
      R"({"id":"a1","source":"user","name":"Writer","name_i18n":{"zh-CN":"W"},"description":"d",)"
      R"("avatar":"/api/assistants/a1/avatar","enabled":true,"sort_order":-2,"preset_agent_type":"mirbex",)"
      R"("enabled_skills":["s"],"prompts_i18n":{"en-US":["p1","p2"]},"models":["gpt"],"last_used_at":9})");
}

TEST(AssistantDetailResponse, Written) {
  AssistantDetailResponse d;
  d.id = "a1";
  d.profile.name = "Writer";
  d.engine.agent_backend = "claude";
  d.rules.storage_mode = "none";
  d.defaults.model.mode = "auto";
  // The braces fill mode first, then value. For `permission` the value is a single text; for
  // `mcps` below, the inner braces make a list of one id.
  d.defaults.permission = {"fixed", "plan"};
  d.defaults.skills.mode = "auto";
  d.defaults.mcps = {"fixed", {"m1"}};
  // `source` is never set here and comes out as "user", its default. The sections `prompts`,
  // `capabilities` and `preferences` stay as `{}` when nothing in them is set, and `rules.content`
  // stays as an empty text. A default whose mode is "auto" and whose value is empty is written
  // without the `value` key.
  EXPECT_EQ(
      as_text(d),
      R"({"id":"a1","source":"user","profile":{"name":"Writer"},"state":{"enabled":true,"sort_order":0},)"
      R"("engine":{"agent_backend":"claude"},"rules":{"content":"","storage_mode":"none"},"prompts":{},)"
      R"("defaults":{"model":{"mode":"auto"},"permission":{"mode":"fixed","value":"plan"},)"
      R"("skills":{"mode":"auto"},"mcps":{"mode":"fixed","value":["m1"]}},"capabilities":{},)"
      R"("preferences":{}})");
  d.capabilities.custom_skill_names = {"mine"};
  d.preferences.last_model_id = "gpt";
  d.preferences.last_mcp_ids = {"m1"};
  d.prompts.recommended = {"hi"};
  d.state.last_used_at = 4;
  // The text is taken once, after the last change to `d`; an assignment added below this line
  // would not reach the searches.
  const std::string text = as_text(d);
  // The fragment includes the closing brace, so a match also proves that no other key was written
  // in that section, without repeating the whole detail text.
  EXPECT_NE(text.find(R"("capabilities":{"custom_skill_names":["mine"]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("preferences":{"last_model_id":"gpt","last_mcp_ids":["m1"]})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("prompts":{"recommended":["hi"]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":{"enabled":true,"sort_order":0,"last_used_at":4})"), std::string::npos)
      << text;

  // The braces fill `imported`, `skipped`, `failed` and `errors` by position, so reordering those
  // members would change what this line means.
  ImportAssistantsResult r{1, 2, 1, {{"x", "Id conflicts with built-in assistant"}}};
  EXPECT_EQ(as_text(r),
            R"({"imported":1,"skipped":2,"failed":1,"errors":[{"id":"x","error":"Id conflicts with built-in )"
            R"(assistant"}]})");
}

}  // namespace
}  // namespace mirbex::api_types::assistant
