/*
 * Checks the JSON form of the extension and skill API types, using one pair of tests for each
 * group: one reads requests and the other writes replies. Request cases pair an input with the
 * resulting JSON or an exact error, and check_reads runs them. Reply cases build a record directly
 * and compare its complete text, mostly to fix which empty fields are left out and which are kept.
 * Each test pulls in its own nested namespace, so the two groups of names stay apart.
 */
#include <gtest/gtest.h>

#include "mirbex/api_types/extension.hpp"
#include "mirbex/api_types/skill.hpp"
#include "record_check.hpp"

namespace mirbex::api_types {
namespace {

using namespace testing;

TEST(ExtensionRequests, Read) {
  using namespace extension;
  // Key names are case-sensitive: {"Name":"x"} is treated as an unknown key, and the error is then
  // the missing name at the closing brace, column 12. An array with too many elements is rejected
  // rather than cut short, so ["a","b"] fails for a type with one field. A disable request reads
  // the same with its reason left out, given as null or omitted from the array, and writes it back
  // as null each time.
  const ReadCase cases[] = {
      text_case<InstallExtensionRequest>(R"(["ext-a"])", R"({"name":"ext-a"})"),
      text_case<EnableExtensionRequest>("{}", "error: missing field `name` at line 1 column 2"),
      text_case<GetPermissionsRequest>(R"({"Name":"x"})", "error: missing field `name` at line 1 column 12"),
      text_case<GetRiskLevelRequest>(R"({"name":null})",
                                     "error: invalid type: null, expected a string at line 1 column 12"),
      text_case<GetRiskLevelRequest>(
          R"(["a","b"])",
          "error: invalid length 2, expected fewer elements in array at line 1 column "
          "9"),
      text_case<GetI18nRequest>(R"({"locale":"fr-FR"})", R"({"locale":"fr-FR"})"),
      text_case<DisableExtensionRequest>(R"({"name":"x"})", R"({"name":"x","reason":null})"),
      text_case<DisableExtensionRequest>(R"({"name":"x","reason":null})", R"({"name":"x","reason":null})"),
      text_case<DisableExtensionRequest>(R"(["x"])", R"({"name":"x","reason":null})"),
      text_case<DisableExtensionRequest>(R"({"reason":"r"})",
                                         "error: missing field `name` at line 1 column 14"),
  };
  check_reads(cases);
}

TEST(ExtensionReplies, Written) {
  using namespace extension;
  // Both optionals are empty here, and their keys disappear instead of being written as null. The
  // next check fills them in and shows their place, between version and enabled.
  EXPECT_EQ(as_text(ExtensionSummaryResponse{"ext", "1.0", std::nullopt, std::nullopt, true, "local"}),
            R"({"name":"ext","version":"1.0","enabled":true,"source":"local"})");
  EXPECT_EQ(
      as_text(ExtensionSummaryResponse{"ext", "1.0", "Ext", "d", false, "hub"}),
      R"({"name":"ext","version":"1.0","display_name":"Ext","description":"d","enabled":false,"source":"hub"})");
  // An empty permissions object and an empty details list are both written out, so a client can
  // rely on the two keys being present.
  EXPECT_EQ(as_text(PermissionSummaryResponse{Json::object(), "safe", {}}),
            R"({"permissions":{},"risk_level":"safe","details":[]})");
  EXPECT_EQ(
      as_text(PermissionSummaryResponse{
          Json{{"clipboard", true}}, "moderate", {{"clipboard", "full", "Clipboard read/write access"}}}),
      R"({"permissions":{"clipboard":true},"risk_level":"moderate","details":[{"permission":"clipboard",)"
      R"("level":"full","description":"Clipboard read/write access"}]})");
  HubExtensionListItem item;
  item.name = "ext";
  item.version = "2.0";
  item.status = "installed";
  // The empty tags list is left out here, unlike the empty details list above, while bundled is
  // written even though it still has its default of false.
  EXPECT_EQ(as_text(item), R"({"name":"ext","version":"2.0","bundled":false,"status":"installed"})");
  item.display_name = "Ext";
  item.description = "d";
  item.author = "a";
  item.icon = "i.png";
  item.tags = {"t1", "t2"};
  item.bundled = true;
  EXPECT_EQ(
      as_text(item),
      R"({"name":"ext","version":"2.0","display_name":"Ext","description":"d","author":"a","icon":"i.png",)"
      R"("tags":["t1","t2"],"bundled":true,"status":"installed"})");
  // With no message the msg key is missing; the failing case below carries one.
  EXPECT_EQ(as_text(HubOperationResponse{true, std::nullopt}), R"({"success":true})");
  EXPECT_EQ(as_text(HubOperationResponse{false, "failed"}), R"({"success":false,"msg":"failed"})");
  EXPECT_EQ(as_text(HubUpdateInfo{"ext", "1.0", "2.0"}),
            R"({"name":"ext","current_version":"1.0","latest_version":"2.0"})");
}

TEST(SkillRequests, Read) {
  using namespace skill;
  // enabled_skills is accepted as a second name for skills, and output uses skills. Since both
  // names fill one field, giving both is a duplicate, reported under the name skills at column 54,
  // where the second key ends. Leaving the list out gives an empty one, but an explicit null is an
  // error. For a rule, empty content is valid while missing content is not, so ["a1",""] reads and
  // ["a1"] fails.
  const ReadCase cases[] = {
      text_case<MaterializeSkillsRequest>(R"({"conversation_id":"c","skills":["a"]})",
                                          R"({"conversation_id":"c","skills":["a"]})"),
      text_case<MaterializeSkillsRequest>(R"({"enabled_skills":["a","b"],"conversation_id":"c"})",
                                          R"({"conversation_id":"c","skills":["a","b"]})"),
      text_case<MaterializeSkillsRequest>(R"({"conversation_id":"c"})",
                                          R"({"conversation_id":"c","skills":[]})"),
      text_case<MaterializeSkillsRequest>(R"(["c"])", R"({"conversation_id":"c","skills":[]})"),
      text_case<MaterializeSkillsRequest>(R"({"conversation_id":"c","skills":["a"],"enabled_skills":["b"]})",
                                          "error: duplicate field `skills` at line 1 column 54"),
      text_case<MaterializeSkillsRequest>(
          R"({"conversation_id":"c","skills":null})",
          "error: invalid type: null, expected a sequence at line 1 column 36"),
      text_case<MaterializeSkillsRequest>(R"({"skills":[]})",
                                          "error: missing field `conversation_id` at line 1 column 13"),
      text_case<WriteAssistantRuleRequest>(R"(["a1",""])",
                                           R"({"assistant_id":"a1","content":"","locale":null})"),
      text_case<WriteAssistantRuleRequest>(R"(["a1"])",
                                           "error: invalid length 1, expected struct "
                                           "WriteAssistantRuleRequest with 3 elements at line 1 column 6"),
      text_case<WriteAssistantRuleRequest>(R"({"assistant_id":"a1"})",
                                           "error: missing field `content` at line 1 column 21"),
      text_case<ReadAssistantRuleRequest>(R"(["a1","zh-CN"])", R"({"assistant_id":"a1","locale":"zh-CN"})"),
      text_case<ReadSkillInfoRequest>(R"({"skill_path":"/s"})", R"({"skill_path":"/s"})"),
      text_case<ImportSkillRequest>(
          R"({"skill_path":5})", "error: invalid type: integer `5`, expected a string at line 1 column 15"),
      text_case<ExportSkillRequest>(R"(["/s"])",
                                    "error: invalid length 1, expected struct ExportSkillRequest with "
                                    "2 elements at line 1 column 6"),
      text_case<ScanForSkillsRequest>("{}", "error: missing field `folder_path` at line 1 column 2"),
      text_case<ReadBuiltinResourceRequest>(R"(["rule.md"])", R"({"file_name":"rule.md"})"),
      text_case<AddExternalPathRequest>(R"({"path":"/p"})",
                                        "error: missing field `name` at line 1 column 13"),
      text_case<RemoveExternalPathRequest>(R"({"path":"/p"})", R"({"path":"/p"})"),
  };
  // The path and file name cases check just that a string is present. Nothing here looks at the
  // disk, so paths such as /s need not exist.
  check_reads(cases);
}

TEST(SkillReplies, Written) {
  using namespace skill;
  // The unset relative location is left out, and the source value is written in lower case as
  // builtin.
  EXPECT_EQ(
      as_text(SkillListItemResponse{"pdf", "d", "/s/pdf", std::nullopt, false, SkillSourceResponse::Builtin}),
      R"({"name":"pdf","description":"d","location":"/s/pdf","is_custom":false,"source":"builtin"})");
  EXPECT_EQ(as_text(SkillListItemResponse{"x", "d", "/l", "x", true, SkillSourceResponse::Extension}),
            R"({"name":"x","description":"d","location":"/l","relative_location":"x","is_custom":true,)"
            R"("source":"extension"})");
  // An empty skill_names list is left out, so a reply for a single skill carries just skill_name.
  // With two names, as in the next check, both keys appear.
  EXPECT_EQ(as_text(ImportSkillResponse{"a", {}}), R"({"skill_name":"a"})");
  EXPECT_EQ(as_text(ImportSkillResponse{"a", {"a", "b"}}), R"({"skill_name":"a","skill_names":["a","b"]})");
  // The count is a member of its own, not derived from the list, so the test sets 1 to match the
  // single skill it supplies.
  EXPECT_EQ(as_text(ExternalSkillSourceResponse{
                "Claude Skills", "/h/.claude/skills", "claude", 1, {{"s", "d", "/p"}}}),
            R"({"name":"Claude Skills","path":"/h/.claude/skills","source":"claude","skill_count":1,)"
            R"("skills":[{"name":"s","description":"d","path":"/p"}]})");
  EXPECT_EQ(as_text(MaterializeSkillsResponse{{{"s", "/src"}}}),
            R"({"skills":[{"name":"s","source_path":"/src"}]})");
  EXPECT_EQ(as_text(SkillPathsResponse{"/u", "/b"}), R"({"user_skills_dir":"/u","builtin_skills_dir":"/b"})");
  // A plain vector of records is written as a top-level array, with no object wrapped around it.
  EXPECT_EQ(as_text(std::vector<NamedPathResponse>{{"n", "/p"}}), R"([{"name":"n","path":"/p"}])");
  EXPECT_EQ(as_text(BuiltinAutoSkillResponse{"n", "d", "/l"}),
            R"({"name":"n","description":"d","location":"/l"})");
  EXPECT_EQ(as_text(ReadSkillInfoResponse{"n", "d"}), R"({"name":"n","description":"d"})");
  // A default-constructed scan reply still writes its empty list, unlike skill_names in the import
  // reply, so finding no skills gives [] and not a missing key.
  EXPECT_EQ(as_text(ScanForSkillsResponse{}), R"({"skills":[]})");
}

}  // namespace
}  // namespace mirbex::api_types
