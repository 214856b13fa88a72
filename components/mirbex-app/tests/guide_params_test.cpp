/*
 * Checks that each tool's parameter record, the schema looked up by that record's name and the
 * reader of JSON arguments agree with one another. A table leads from tool name to record name,
 * and the record name leads to the schema. Two helpers reduce a record and its schema to sets of
 * key names, so that a field present on one side alone shows up as a difference. Further tests fix
 * the exact form of chosen schemas, then which arguments are read and which are refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "services/guide_tools.hpp"

using mirbex::Json;
using namespace mirbex::app;

namespace guide_params_test {

Json parsed(const char* text) { return Json::parse(text); }

// A new row here gets the name, title and type checks from the loop below, but not the comparison
// of fields: that takes the record as a template argument, so it needs a line of its own.
const std::vector<std::pair<const char*, const char*>> kToolRecords = {
    {"mirbex_create_team", "CreateTeamParams"},
    {"mirbex_assistant_create", "AssistantCreateParams"},
    {"mirbex_list_models", "ListModelsParams"},
    {"team_spawn_agent", "SpawnAgentParams"},
    {"team_send_message", "SendMessageParams"},
    {"team_task_create", "TaskCreateParams"},
    {"team_task_update", "TaskUpdateParams"},
    {"team_rename_agent", "RenameAgentParams"},
    {"team_shutdown_agent", "ShutdownAgentParams"},
    {"team_list_models", "TeamListModelsParams"},
    {"team_describe_assistant", "DescribeAssistantParams"},
};

// The keys a record writes: its fields.
template <class T>
std::set<std::string> record_keys() {
  std::set<std::string> keys;
  // A default-constructed record will do, as only key names are compared; an unset optional such
  // as blocked_by must still be written, or its key would be missing from the set. The result is
  // named because items() refers to it throughout the loop.
  const Json written = mirbex::common::record::write_json(T{});
  for (const auto& [key, value] : written.items()) keys.insert(key);
  return keys;
}

// Takes only names that have a schema: the pointer is followed unchecked.
std::set<std::string> schema_keys(const char* record) {
  std::set<std::string> keys;
  for (const auto& [key, value] : guide_params_schema(record)->at("properties").items()) keys.insert(key);
  return keys;
}

TEST(GuideParams, ToolsNameTheirRecordsAndEverySchemaMatchesItsRecord) {
  for (const auto& [tool, record] : kToolRecords) {
    EXPECT_EQ(guide_tool_params(tool), record);
    const Json* schema = guide_params_schema(record);
    // Fatal, unlike its neighbours, because the lines after it follow the pointer.
    ASSERT_NE(schema, nullptr) << record;
    EXPECT_EQ(schema->at("title"), record);
    EXPECT_EQ(schema->at("type"), "object");
    EXPECT_EQ(schema->at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_FALSE(schema->contains("$defs"));
  }
  // Tools outside the table and a made-up name get the same answer, so the result does not tell
  // them apart.
  for (const char* tool :
       {"mirbex_skill_list", "mirbex_assistant_list", "team_task_list", "team_members", "x"})
    EXPECT_EQ(guide_tool_params(tool), "") << tool;
  EXPECT_EQ(guide_params_schema("Nope"), nullptr);
  // Compares addresses, not contents: asking twice must yield the same object.
  EXPECT_EQ(guide_params_schema("CreateTeamParams"), guide_params_schema("CreateTeamParams"));  // shared

  // Set equality works both ways: it fails for a record field the schema lacks and for a schema
  // property the record lacks.
  EXPECT_EQ(schema_keys("CreateTeamParams"), record_keys<CreateTeamParams>());
  EXPECT_EQ(schema_keys("ShutdownAgentParams"), record_keys<ShutdownAgentParams>());
  EXPECT_EQ(schema_keys("RenameAgentParams"), record_keys<RenameAgentParams>());
  EXPECT_EQ(schema_keys("TaskUpdateParams"), record_keys<TaskUpdateParams>());
  EXPECT_EQ(schema_keys("SpawnAgentParams"), record_keys<SpawnAgentParams>());
  EXPECT_EQ(schema_keys("DescribeAssistantParams"), record_keys<DescribeAssistantParams>());
  EXPECT_EQ(schema_keys("AssistantCreateParams"), record_keys<AssistantCreateParams>());
  EXPECT_EQ(schema_keys("TaskCreateParams"), record_keys<TaskCreateParams>());
  EXPECT_EQ(schema_keys("ListModelsParams"), record_keys<ListModelsParams>());
  EXPECT_EQ(schema_keys("TeamListModelsParams"), record_keys<TeamListModelsParams>());
  EXPECT_EQ(schema_keys("SendMessageParams"), record_keys<SendMessageParams>());
}

TEST(GuideParams, SchemaShapes) {
  // Compared whole, so an added or lost key fails too. It shows both kinds of field: slot_id is a
  // plain string listed as required, while reason also admits null, defaults to null and is left
  // out of the required list.
  EXPECT_EQ(*guide_params_schema("ShutdownAgentParams"), parsed(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "ShutdownAgentParams",
    "type": "object",
    "properties": {
      "slot_id": {"type": "string", "description": "Slot ID of the teammate to shut down."},
      "reason": {"type": ["string", "null"], "description": "Optional reason for shutdown.", "default": null}
    },
    "required": ["slot_id"]
  })"));
  EXPECT_EQ(guide_params_schema("TaskCreateParams")->at("properties").at("blocked_by"), parsed(R"({
    "type": ["array", "null"], "items": {"type": "string"}, "default": null,
    "description": "Task IDs that must complete before this task can start."})"));
  // JSON arrays compare in order, so the sequence of the required names is fixed as well.
  EXPECT_EQ(guide_params_schema("AssistantCreateParams")->at("required"),
            parsed(R"(["name","description","agent_type","rules"])"));
  EXPECT_EQ(guide_params_schema("TaskUpdateParams")->at("required"), parsed(R"(["task_id"])"));
  // With nothing required, the key itself is absent; an empty list would fail here.
  for (const char* record : {"ListModelsParams", "TeamListModelsParams"})
    EXPECT_FALSE(guide_params_schema(record)->contains("required")) << record;
  for (const char* record : {"RenameAgentParams", "SendMessageParams"}) {
    for (const auto& [key, property] : guide_params_schema(record)->at("properties").items())
      EXPECT_FALSE(property.contains("default")) << record << "." << key;
  }
  EXPECT_EQ(guide_params_schema("SendMessageParams")->at("required"), parsed(R"(["to","message"])"));
  // Counts line breaks plus one: a description with a single break gives 1 + 1 = 2 lines, and a
  // break at its very end would count as one more.
  const auto lines = [](const Json& property) {
    const std::string text = property.at("description");
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  const Json& create = guide_params_schema("AssistantCreateParams")->at("properties");
  EXPECT_EQ(lines(create.at("agent_type")), 2);
  EXPECT_EQ(lines(create.at("enabled_skills")), 3);
}

TEST(GuideParams, ReadingArguments) {
  // A null and a missing key both read as no value, whereas an empty list stays a value of its
  // own.
  auto absent = read_guide_params<TaskUpdateParams>(parsed(R"({"task_id":"t1","blocked_by":null})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->blocked_by.has_value());
  EXPECT_FALSE(read_guide_params<TaskUpdateParams>(parsed(R"({"task_id":"t1"})"))->blocked_by.has_value());
  auto empty = read_guide_params<TaskUpdateParams>(parsed(R"({"task_id":"t1","blocked_by":[]})"));
  ASSERT_TRUE(empty.has_value());
  // An optional without a value never equals a vector, so this shows that the list is both present
  // and empty.
  EXPECT_EQ(empty->blocked_by, std::vector<std::string>{});
  // An unknown key is dropped.
  auto extra = read_guide_params<SendMessageParams>(parsed(R"({"to":"*","message":"hi","mesage":"x"})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->to, "*");
  EXPECT_TRUE(read_guide_params<ListModelsParams>(Json::object()).has_value());

  // In turn: a required key missing, a number where text belongs, null for a required key, and a
  // document that is no object.
  for (const char* refused :
       {R"({"to":"*"})", R"({"to":"*","message":3})", R"({"to":null,"message":"m"})", R"("text")"}) {
    auto read = read_guide_params<SendMessageParams>(parsed(refused));
    // Must come before error() is used, which is valid only when the read failed.
    ASSERT_FALSE(read.has_value()) << refused;
    EXPECT_TRUE(read.error().starts_with("failed to deserialize parameters: ")) << read.error();
  }
  EXPECT_FALSE(read_guide_params<AssistantCreateParams>(
                   parsed(R"({"name":"n","description":"d","rules":"r"})"))  // agent_type is required here
                   .has_value());
  // The name alone is enough to read this record.
  EXPECT_TRUE(read_guide_params<SpawnAgentParams>(parsed(R"({"name":"n"})")).has_value());
}

}  // namespace guide_params_test
