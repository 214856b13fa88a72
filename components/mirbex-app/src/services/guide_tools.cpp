/*
 * Describes the guide's tools in two tables: one pairs a tool name with the name of its argument
 * record, the other gives the rows to publish, with text, input schema and argument reader.
 * Schemas are built from the parameter rows here and those of the team tools, into one map that is
 * filled on first use and then only read. A row's reader parses a call's arguments into a typed
 * record and writes that back as JSON. Record names are plain strings that tie the tables
 * together.
 */
#include "services/guide_tools.hpp"

#include <array>
#include <initializer_list>
#include <map>
#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::app {

// These field lists drive reading and writing, while the schema rows below are a separate list: a
// field added to one has to be added to the other, or the published schema and the accepted
// arguments drift apart.
MIRBEX_RECORD(CreateTeamParams, MIRBEX_FIELD(summary), MIRBEX_FIELD(name), MIRBEX_FIELD(workspace));
MIRBEX_RECORD(AssistantCreateParams, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(rules), MIRBEX_FIELD(enabled_skills));

namespace {

using enum ParamKind;

// The guide's own tools; the team subset's records follow (the team tools'
// table). Field order is declaration order, also that of "required".
const std::vector<ParamRecord>& param_records() {
  // For the two records the guide declares itself, each kind mirrors the C++ field: Text for a
  // std::string, OptionalText for an optional string, OptionalTextList for an optional list of
  // strings.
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
  // Names are compared whole and with case: "team_task_update" gives "TaskUpdateParams", while
  // "team_members", a tool without arguments, matches no row and falls through to the empty view.
  for (const auto& [name, record] : kTools) {
    if (name == tool) return record;
  }
  return {};
}

const Json* guide_params_schema(std::string_view record) {
  // The static is initialised once even when several threads arrive together. std::less<> lets
  // find take the string_view as it is, without a temporary std::string.
  static const std::map<std::string, Json, std::less<>> schemas = [] {
    std::map<std::string, Json, std::less<>> built;
    // emplace keeps an entry that is already present, so with the guide's table first its record
    // would win over a team record of the same name.
    for (const auto* table : {&param_records(), &team::mcp::guide_team_param_records()})
      for (const auto& r : *table) built.emplace(r.name, params_schema(r));
    return built;
  }();
  const auto found = schemas.find(record);
  // The map is not changed once built, so this pointer stays valid after the call and can be held
  // in the tool rows.
  return found == schemas.end() ? nullptr : &found->second;
}

namespace {

// Hides the record type behind a plain Json-to-Json signature, so that each instantiation fits the
// same table column as no_guide_arguments. A failed read passes its message on unchanged.
template <class T>
std::expected<Json, std::string> guide_arguments(const Json& given) {
  auto read = read_guide_params<T>(given);
  if (!read) return std::unexpected(std::move(read.error()));
  return common::record::write_json(*read);
}

// Whatever was sent is dropped, not refused: {"x":1} becomes {}.
std::expected<Json, std::string> no_guide_arguments(const Json& /*given*/) { return Json::object(); }

const Json* guide_schema(std::string_view record) { return guide_params_schema(record); }

constexpr std::string_view kAssistantCreateText =
    "Define a new assistant (expertise) the user can staff onto a team. First call mirbex_assistant_list "
    "(reuse rather than near-duplicate) and mirbex_skill_list (an expertise needs the skills its work "
    "depends on). Ask the user to confirm name, engine, skills and rules before calling. Unavailable in "
    "chats relayed from WeChat/Slack.";

}  // namespace

// In each row the schema name and the reader's template argument must name the same record. The
// compiler does not check this: an unknown name gives a null schema pointer.
std::vector<StdioTool> guide_tool_table() {
  // The four tools without arguments share this one schema by address.
  const Json* none = &empty_input_schema();
  return {
      {"mirbex_create_team",
       "Create a multi-agent Team. Only call after user explicitly confirms team configuration.",
       guide_schema("CreateTeamParams"), &guide_arguments<CreateTeamParams>},
      {"mirbex_assistant_list",
       "List the assistants (expertise) available for staffing, with the engine each runs on.", none,
       &no_guide_arguments},
      {"mirbex_skill_list",
       "List installed skills with what each one does. Call before mirbex_assistant_create to pick the "
       "skills "
       "the new expertise needs.",
       none, &no_guide_arguments},
      {"mirbex_assistant_create", kAssistantCreateText, guide_schema("AssistantCreateParams"),
       &guide_arguments<AssistantCreateParams>},
      {"mirbex_list_models",
       "Query available models for team agent types. Pass agent_type to filter, or omit to see all.",
       guide_schema("ListModelsParams"), &guide_arguments<ListModelsParams>},
      {"team_send_message", "Send a message to a teammate or broadcast to all (to=\"*\").",
       guide_schema("SendMessageParams"), &guide_arguments<SendMessageParams>},
      {"team_spawn_agent", "Create a new teammate agent to join the team. Leader only.",
       guide_schema("SpawnAgentParams"), &guide_arguments<SpawnAgentParams>},
      {"team_task_create", "Create a new task on the team task board.", guide_schema("TaskCreateParams"),
       &guide_arguments<TaskCreateParams>},
      {"team_task_update", "Update an existing task on the team task board.",
       guide_schema("TaskUpdateParams"), &guide_arguments<TaskUpdateParams>},
      {"team_task_list", "List all tasks on the team task board.", none, &no_guide_arguments},
      {"team_members", "List all team members with their roles and current status.", none,
       &no_guide_arguments},
      {"team_rename_agent", "Rename a team member.", guide_schema("RenameAgentParams"),
       &guide_arguments<RenameAgentParams>},
      {"team_shutdown_agent", "Initiate graceful shutdown of a teammate. Leader only.",
       guide_schema("ShutdownAgentParams"), &guide_arguments<ShutdownAgentParams>},
      {"team_list_models", "Query available models for team agent types.",
       guide_schema("TeamListModelsParams"), &guide_arguments<TeamListModelsParams>},
      {"team_describe_assistant", "Get detailed information about a preset assistant before spawning.",
       guide_schema("DescribeAssistantParams"), &guide_arguments<DescribeAssistantParams>},
  };
}

}  // namespace mirbex::app
