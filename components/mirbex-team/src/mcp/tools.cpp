#include "mirbex/team/mcp/tools.hpp"

#include <span>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::team::mcp {

MIRBEX_RECORD(ToolDescriptor, MIRBEX_FIELD(name), MIRBEX_FIELD(description), MIRBEX_FIELD(input_schema));

MIRBEX_RECORD(SpawnAgentInput, MIRBEX_FIELD(name), MIRBEX_FIELD(role).default_none(),
              MIRBEX_FIELD(backend).default_none(), MIRBEX_FIELD(agent_type).default_none(),
              MIRBEX_FIELD(custom_agent_id).default_none(), MIRBEX_FIELD(model).default_none());
MIRBEX_RECORD(TaskCreateInput, MIRBEX_FIELD(subject), MIRBEX_FIELD(description), MIRBEX_FIELD(owner),
              MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(TaskUpdateInput, MIRBEX_FIELD(task_id), MIRBEX_FIELD(status), MIRBEX_FIELD(description),
              MIRBEX_FIELD(owner), MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(RenameAgentInput, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(new_name));
MIRBEX_RECORD(SendMessageInput, MIRBEX_FIELD(to), MIRBEX_FIELD(message));
MIRBEX_RECORD(ShutdownAgentInput, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(reason));

MIRBEX_RECORD(SendMessageParams, MIRBEX_FIELD(to), MIRBEX_FIELD(message));
MIRBEX_RECORD(TaskCreateParams, MIRBEX_FIELD(subject), MIRBEX_FIELD(description), MIRBEX_FIELD(owner),
              MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(TaskUpdateParams, MIRBEX_FIELD(task_id), MIRBEX_FIELD(status), MIRBEX_FIELD(description),
              MIRBEX_FIELD(owner), MIRBEX_FIELD(blocked_by));
MIRBEX_RECORD(RenameAgentParams, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(new_name));
MIRBEX_RECORD(ShutdownAgentParams, MIRBEX_FIELD(slot_id), MIRBEX_FIELD(reason));
MIRBEX_RECORD(ListModelsParams, MIRBEX_FIELD(agent_type));
MIRBEX_RECORD(DescribeAssistantParams, MIRBEX_FIELD(custom_agent_id), MIRBEX_FIELD(locale));
MIRBEX_RECORD(SpawnAgentParams, MIRBEX_FIELD(name), MIRBEX_FIELD(agent_type), MIRBEX_FIELD(model),
              MIRBEX_FIELD(custom_agent_id), MIRBEX_FIELD(backend), MIRBEX_FIELD(role));

namespace guide_team {
MIRBEX_RECORD(SpawnAgentParams, MIRBEX_FIELD(name), MIRBEX_FIELD(agent_type), MIRBEX_FIELD(custom_agent_id),
              MIRBEX_FIELD(model));
MIRBEX_RECORD(TeamListModelsParams, MIRBEX_FIELD(agent_type));
}  // namespace guide_team

namespace {

struct PropertySpec {
  const char* name;
  bool list;  // an array of strings rather than a string
  const char* description;
  bool required;
};

struct ToolSpec {
  const char* name;
  const char* description;
  std::vector<PropertySpec> properties;
};

// clang-format off
// The catalogue, in the order tools/list gives it. The texts are what the
// agents read; keep them byte for byte.
const ToolSpec kTools[] = {
    {"team_send_message",
     "Send a message to a teammate or broadcast to all (to=\"*\").",
     {
         {"to", false, "Target agent slot_id or \"*\" for broadcast", true},
         {"message", false, "Message content", true},
     }},
    {"team_spawn_agent",
     "Create a new teammate agent to join the team.\n"
     "\n"
     "Use this only when one of the following is true:\n"
     "- The user explicitly approved the proposed teammate lineup in a previous message\n"
     "- The user explicitly instructed you to create a specific teammate immediately\n"
     "\n"
     "Before calling this tool in the normal planning flow:\n"
     "- Start with one short sentence explaining why additional teammates would help\n"
     "- Tell the user which teammate(s) you recommend\n"
     "- Present the proposal as a table with: name, responsibility, recommended agent type/backend, and recommended model\n"
     "- Include each teammate's responsibility, recommended agent type/backend, and model\n"
     "- Ask whether to create them as proposed or change any names, responsibilities, or agent types\n"
     "- In that approval question, remind the user that they can later ask you to replace or adjust any teammate if the lineup is not working well\n"
     "- Do NOT call this tool in that same turn; wait for explicit approval in a later user message\n"
     "\n"
     "When calling this tool, provide the model parameter if a specific model was recommended and approved.\n"
     "\n"
     "The new agent will be created and added to the team. You can then assign tasks and send messages to it.",
     {
         {"name", false, "Agent display name", true},
         {"agent_type", false, "Agent type/backend to use (e.g. \"claude\", \"codex\", \"codebuddy\", \"gemini\"). Query team_list_models first to see available options.", false},
         {"model", false, "Specific model ID to use (e.g. \"claude-sonnet-4\"). Must be a valid model for the chosen agent_type. Query team_list_models to see available models.", false},
         {"custom_agent_id", false, "Preset assistant ID to spawn (from the Available Preset Assistants catalog). When set, agent_type is derived from the preset's backend.", false},
         {"backend", false, "Legacy alias for agent_type. Prefer agent_type.", false},
         {"role", false, "Agent role (default: 'teammate')", false},
     }},
    {"team_task_create",
     "Create a new task on the team task board.",
     {
         {"subject", false, "Task subject", true},
         {"description", false, "Task description", false},
         {"owner", false, "Owning agent slotId", false},
         {"blocked_by", true, "Task IDs this task depends on", false},
     }},
    {"team_task_update",
     "Update an existing task on the team task board.",
     {
         {"task_id", false, "Task ID to update", true},
         {"status", false, "New status: pending, in_progress, completed, deleted", false},
         {"description", false, "New description", false},
         {"owner", false, "New owning agent slotId", false},
         {"blocked_by", true, "New dependency list", false},
     }},
    {"team_task_list",
     "List all tasks on the team task board.",
     {
     }},
    {"team_members",
     "List all team members with their roles and current status.",
     {
     }},
    {"team_rename_agent",
     "Rename a team member.",
     {
         {"slot_id", false, "Agent slot_id to rename", true},
         {"new_name", false, "New display name", true},
     }},
    {"team_shutdown_agent",
     "Initiate shutdown of a teammate (Lead only). Sends a shutdown_request to the target agent.",
     {
         {"slot_id", false, "Agent slot_id to shut down", true},
         {"reason", false, "Reason for shutdown", false},
     }},
    {"team_describe_assistant",
     "Get detailed information about a preset assistant before spawning it as a teammate.\n"
     "\n"
     "Returns the preset's full description, enabled skills, and example tasks so you can\n"
     "judge whether it fits the user's request. Use this when two or more presets look\n"
     "relevant from the one-line catalog in your system prompt.\n"
     "\n"
     "Only works on preset assistants listed in \"Available Preset Assistants for Spawning\".\n"
     "After confirming a match, call team_spawn_agent with the same custom_agent_id.",
     {
         {"custom_agent_id", false, "The preset assistant ID from the \"Available Preset Assistants\" catalog (e.g., \"word-creator\").", true},
         {"locale", false, "Locale like \"zh-CN\" or \"en-US\". Defaults to the user's current UI language when omitted.", false},
     }},
    {"team_list_models",
     "Query available models for team agent types. Returns the real-time model list that matches the frontend model selector.\n"
     "\n"
     "Use this to:\n"
     "- Check what models are available before spawning an agent with a specific model\n"
     "- See all available agent types and their models at once\n"
     "- Verify a model ID is valid for a given agent type\n"
     "\n"
     "Pass agent_type to query a specific backend, or omit it to see all.",
     {
         {"agent_type", false, "Agent type/backend to query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when omitted.", false},
     }},
};
// clang-format on

Json schema_of(const ToolSpec& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : tool.properties) {
    Json property = Json::object();
    property["description"] = p.description;
    if (p.list) {
      property["type"] = "array";
      property["items"] = Json::object();
      property["items"]["type"] = "string";
    } else {
      property["type"] = "string";
    }
    properties[p.name] = std::move(property);
    if (p.required) required.push_back(p.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

std::vector<ToolDescriptor> all_tool_descriptors() {
  std::vector<ToolDescriptor> tools;
  tools.reserve(std::size(kTools));
  for (const auto& tool : kTools) tools.push_back({tool.name, tool.description, schema_of(tool)});
  return tools;
}

const std::string& tools_list_result_text() {
  static const std::string text = [] {
    std::string out = R"({"tools":)";
    common::record::write_text(out, all_tool_descriptors());
    out.push_back('}');
    return out;
  }();
  return text;
}

Json task_items(const std::vector<TeamTask>& tasks) {
  Json items = Json::array();
  for (const auto& task : tasks) {
    Json item = Json::object();
    item["id"] = task.id;
    item["subject"] = task.subject;
    item["description"] = task.description ? Json(*task.description) : Json(nullptr);
    item["status"] = std::string(to_string(task.status));
    item["owner"] = task.owner ? Json(*task.owner) : Json(nullptr);
    item["blocked_by"] = task.blocked_by;
    item["blocks"] = task.blocks;
    items.push_back(std::move(item));
  }
  return items;
}

Json member_items(const std::vector<TeamAgent>& agents) {
  Json items = Json::array();
  for (const auto& agent : agents) {
    Json item = Json::object();
    item["slot_id"] = agent.slot_id;
    item["name"] = agent.name;
    item["role"] = std::string(to_string(agent.role));
    item["status"] = std::string(to_string(agent.status.value_or(TeammateStatus::Idle)));
    item["backend"] = agent.backend;
    item["model"] = agent.model;
    items.push_back(std::move(item));
  }
  return items;
}

std::string pretty_json(const Json& value) {
  return common::json::indent_compact(common::json::to_text(value));
}

using enum ParamKind;

// Field order is declaration order, also that of "required". The texts are
// what the agents read; keep them byte for byte.
const std::vector<ParamRecord>& team_relay_param_records() {
  static const std::vector<ParamRecord> records = {
      {"SendMessageParams",
       {{"to", Text, "Target agent slot_id or \"*\" for broadcast."}, {"message", Text, "Message content."}}},
      {"SpawnAgentParams",
       {{"name", Text, "Agent display name."},
        {"agent_type", OptionalText, "AI backend type: \"claude\" or \"codex\". Default when omitted."},
        {"model", OptionalText, "Model override for the new agent."},
        {"custom_agent_id", OptionalText, "Preset assistant identifier."},
        {"backend", OptionalText, "Legacy backend field (prefer agent_type)."},
        {"role", OptionalText, "Agent role (default: \"teammate\")."}}},
      {"TaskCreateParams",
       {{"subject", Text, "Task subject."},
        {"description", OptionalText, "Task description."},
        {"owner", OptionalText, "Owning agent slot_id."},
        {"blocked_by", OptionalTextList, "Task IDs this task depends on."}}},
      {"TaskUpdateParams",
       {{"task_id", Text, "Task ID to update."},
        {"status", OptionalText, "New status: pending, in_progress, completed, deleted."},
        {"description", OptionalText, "New description."},
        {"owner", OptionalText, "New owning agent slot_id."},
        {"blocked_by", OptionalTextList, "New dependency list."}}},
      {"RenameAgentParams",
       {{"slot_id", Text, "Agent slot_id to rename."}, {"new_name", Text, "New display name."}}},
      {"ShutdownAgentParams",
       {{"slot_id", Text, "Agent slot_id to shut down."}, {"reason", OptionalText, "Reason for shutdown."}}},
      {"ListModelsParams",
       {{"agent_type", OptionalText,
         "Agent type/backend to query (e.g. \"gemini\", \"claude\", \"codex\"). Shows all when omitted."}}},
      {"DescribeAssistantParams",
       {{"custom_agent_id", Text,
         "The preset assistant ID from the \"Available Preset Assistants\" catalog."},
        {"locale", OptionalText, "Locale for the description (e.g. \"en\", \"zh\"). Default when omitted."}}},
  };
  return records;
}

const std::vector<ParamRecord>& guide_team_param_records() {
  static const std::vector<ParamRecord> records = {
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
      {"TaskCreateParams",
       {{"subject", Text, "Short task title."},
        {"description", OptionalText, "Detailed task description."},
        {"owner", OptionalText, "Teammate name assigned as owner."},
        {"blocked_by", OptionalTextList, "Task IDs that must complete before this task can start."}}},
      {"TeamListModelsParams",
       {{"agent_type", OptionalText,
         "Agent type to filter models (e.g. \"claude\", \"codex\"). Shows all when omitted."}}},
      {"SendMessageParams",
       {{"to", Text, "Target teammate name, or \"*\" to broadcast to all."},
        {"message", Text, "Message content to send."}}},
  };
  return records;
}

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

}  // namespace mirbex::team::mcp
