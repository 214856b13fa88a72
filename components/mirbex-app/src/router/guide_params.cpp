#include "router/guide_params.hpp"

#include <array>
#include <initializer_list>
#include <map>
#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::app {

MIRBEX_RECORD(CreateTeamParams, MIRBEX_FIELD(summary), MIRBEX_FIELD(name), MIRBEX_FIELD(workspace));
MIRBEX_RECORD(ShutdownAgentParams, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(reason));
MIRBEX_RECORD(RenameAgentParams, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(new_name));
MIRBEX_RECORD(TaskUpdateParams, MIRBEX_FIELD(task_id), MIRBEX_FIELD(status), MIRBEX_FIELD(description),
              MIRBEX_FIELD(owner), MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(SpawnAgentParams, MIRBEX_FIELD(name), MIRBEX_FIELD(agent_type), MIRBEX_FIELD(custom_agent_id),
              MIRBEX_FIELD(model));
MIRBEX_RECORD(DescribeAssistantParams, MIRBEX_FIELD(custom_agent_id), MIRBEX_FIELD(locale));
MIRBEX_RECORD(AssistantCreateParams, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(rules), MIRBEX_FIELD(enabled_skills));
MIRBEX_RECORD(TaskCreateParams, MIRBEX_FIELD(subject), MIRBEX_FIELD(description), MIRBEX_FIELD(owner),
              MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(ListModelsParams, MIRBEX_FIELD(agent_type));
MIRBEX_RECORD(TeamListModelsParams, MIRBEX_FIELD(agent_type));
MIRBEX_RECORD(SendMessageParams, MIRBEX_FIELD(to), MIRBEX_FIELD(message));

namespace {

using enum ParamKind;

// Field order is declaration order, also that of "required".
const std::vector<ParamRecord>& param_records() {
  static const std::vector<ParamRecord> records = {
      {"CreateTeamParams",
       {{"summary", Text, "Task summary or initial instruction to send to the team leader agent."},
        {"name", OptionalText, "Optional team name. When omitted the first few words of summary are used."},
        {"workspace", OptionalText, "Absolute path to the project workspace directory."}}},
      {"ShutdownAgentParams",
       {{"slot_id", Text, "Slot ID of the teammate to shut down."},
        {"reason", OptionalText, "Optional reason for shutdown."}}},
      {"RenameAgentParams",
       {{"slot_id", Text, "Slot ID of the team member to rename."}, {"new_name", Text, "New display name."}}},
      {"TaskUpdateParams",
       {{"task_id", Text, "ID of the task to update."},
        {"status", OptionalText, "New status: pending, in_progress, completed, or deleted."},
        {"description", OptionalText, "Updated task description."},
        {"owner", OptionalText, "New owner teammate name."},
        {"blocked_by", OptionalTextList, "Updated list of blocking task IDs."}}},
      {"SpawnAgentParams",
       {{"name", Text, "Name for the new teammate agent."},
        {"agent_type", OptionalText, "AI backend type: \"claude\" or \"codex\". Default when omitted."},
        {"custom_agent_id", OptionalText, "Preset assistant identifier."},
        {"model", OptionalText, "Model override for the new agent."}}},
      {"DescribeAssistantParams",
       {{"custom_agent_id", Text, "Preset assistant identifier to look up."},
        {"locale", OptionalText, "Locale for the description (e.g. \"en\", \"zh\"). Default when omitted."}}},
      {"AssistantCreateParams",
       {{"name", Text, "Short display name, e.g. \"Grant Reviewer\"."},
        {"description", Text, "One sentence on what this expertise is for. Shown in the staffing list."},
        {"agent_type", Text,
         "Engine to run on, e.g. \"mirbex\", \"claude\", \"codex\". Required on purpose:\nleaving it to a "
         "default "
         "is how every assistant ended up on one engine."},
        {"rules", Text, "The persona and operating rules for this assistant."},
        {"enabled_skills", OptionalTextList,
         "Skill names this assistant may use, from mirbex_skill_list. Omit for an\nexpertise that only "
         "reasons; an "
         "expertise that must produce a file needs\nthe matching skill or it will only produce prose."}}},
      {"TaskCreateParams",
       {{"subject", Text, "Short task title."},
        {"description", OptionalText, "Detailed task description."},
        {"owner", OptionalText, "Teammate name assigned as owner."},
        {"blocked_by", OptionalTextList, "Task IDs that must complete before this task can start."}}},
      {"ListModelsParams",
       {{"agent_type", OptionalText,
         "Agent type/backend to query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when omitted."}}},
      {"TeamListModelsParams",
       {{"agent_type", OptionalText,
         "Agent type to filter models (e.g. \"claude\", \"codex\"). Shows all when omitted."}}},
      {"SendMessageParams",
       {{"to", Text, "Target teammate name, or \"*\" to broadcast to all."},
        {"message", Text, "Message content to send."}}},
  };
  return records;
}

}  // namespace

Json params_schema(const ParamRecord& record) {
  Json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"title", record.name},
                 {"type", "object"},
                 {"properties", Json::object()}};
  for (const auto& field : record.fields) {
    Json property = Json::object();
    switch (field.kind) {
      case Text:
        property["type"] = "string";
        break;
      case OptionalText:
        property["type"] = Json::array({"string", "null"});
        break;
      case OptionalTextList:
        property["type"] = Json::array({"array", "null"});
        property["items"] = {{"type", "string"}};
        break;
    }
    property["description"] = field.description;
    if (field.kind == Text) {
      schema["required"].push_back(field.name);
    } else {
      property["default"] = nullptr;
    }
    schema["properties"][field.name] = std::move(property);
  }
  return schema;
}

std::string_view guide_tool_params(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTools = {{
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
  }};
  for (const auto& [name, record] : kTools) {
    if (name == tool) return record;
  }
  return {};
}

const Json* guide_params_schema(std::string_view record) {
  static const std::map<std::string, Json, std::less<>> schemas = [] {
    std::map<std::string, Json, std::less<>> built;
    for (const auto& r : param_records()) built.emplace(r.name, params_schema(r));
    return built;
  }();
  const auto found = schemas.find(record);
  return found == schemas.end() ? nullptr : &found->second;
}

}  // namespace mirbex::app
