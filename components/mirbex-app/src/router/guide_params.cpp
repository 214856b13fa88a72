/*
 * Links a tool name to the JSON Schema of its arguments in two lookups: tool to record name, then
 * record name to schema. For example, "mirbex_list_models" gives "ListModelsParams", whose schema
 * has one optional property, agent_type. The schemas come from two tables, the one here and the
 * one the team tools supply, merged on first use into a map that stays unchanged afterwards.
 */
#include "router/guide_params.hpp"

#include <array>
#include <initializer_list>
#include <map>
#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::app {

// The fields and their kinds are stated again in param_records(), and nothing here ties the two
// together. A field that changes must change in both, or the published schema no longer matches
// how arguments are read.
MIRBEX_RECORD(CreateTeamParams, MIRBEX_FIELD(summary), MIRBEX_FIELD(name), MIRBEX_FIELD(workspace));
MIRBEX_RECORD(AssistantCreateParams, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(rules), MIRBEX_FIELD(enabled_skills));

namespace {

using enum ParamKind;

// The guide's own tools; the team subset's records follow (the team tools'
// table). Field order is declaration order, also that of "required".
const std::vector<ParamRecord>& param_records() {
  static const std::vector<ParamRecord> records = {
      {"CreateTeamParams",
       {{"summary", Text, "Task summary or initial instruction to send to the team leader agent."},
        {"name", OptionalText, "Optional team name. When omitted the first few words of summary are used."},
        {"workspace", OptionalText, "Absolute path to the project workspace directory."}}},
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
      {"ListModelsParams",
       {{"agent_type", OptionalText,
         "Agent type/backend to query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when omitted."}}},
  };
  return records;
}

}  // namespace

std::string_view guide_tool_params(std::string_view tool) {
  // The size must equal the number of rows: an extra row does not compile, while a larger size
  // would leave empty pairs at the end.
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
  // The transparent comparator lets find() take a string_view without building a std::string.
  static const std::map<std::string, Json, std::less<>> schemas = [] {
    std::map<std::string, Json, std::less<>> built;
    // emplace keeps the first entry of a name, so a record here wins over a team record of the
    // same name.
    for (const auto* table : {&param_records(), &team::mcp::guide_team_param_records()})
      for (const auto& r : *table) built.emplace(r.name, params_schema(r));
    return built;
  }();
  const auto found = schemas.find(record);
  // The pointer leads into the static map, so callers may keep it but do not own it.
  return found == schemas.end() ? nullptr : &found->second;
}

}  // namespace mirbex::app
