#pragma once
// What the agents of a team see of the team MCP endpoint: the ten team tools
// (names, the descriptions the agents read, their input schemas), the input
// records a tool call's arguments are read into, and the JSON items of the
// two listing tools. Static data: every agent of every team gets the same
// ten tools in the same order.
//
//   auto tools = all_tool_descriptors();                  // catalogue order
//   auto input = read_tool_input<SendMessageInput>(arguments);
//   if (!input) return "Invalid params: " + input.error();
//
// Reading an input: an object's members are read by name (others are
// skipped, a wrong type is reported before a missing field); an array is
// read by position in field order; anything else is refused. Texts stay as
// sent. The error texts are the record reader's ("missing field `to`",
// "invalid type: null, expected a string", "invalid length 1, expected
// struct RenameAgentInput with 2 elements", ...).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team::mcp {

// Written with exactly the keys "name", "description", "input_schema", in
// that order; the schema's own keys ascending.
struct ToolDescriptor {
  std::string name;
  std::string description;
  Json input_schema;
};
MIRBEX_RECORD_DECL(ToolDescriptor);

// The ten tools, in catalogue order, built anew on each call.
std::vector<ToolDescriptor> all_tool_descriptors();
// The "tools/list" result as compact text: {"tools":[...]} with each
// descriptor in its field order. Made once.
const std::string& tools_list_result_text();

// An argument position may be left out only where the field says so.
struct SpawnAgentInput {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> backend;
  std::optional<std::string> agent_type;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> model;
};
MIRBEX_RECORD_DECL(SpawnAgentInput);

struct TaskCreateInput {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskCreateInput);

// An absent `blocked_by` leaves the dependencies alone; an empty one clears
// them.
struct TaskUpdateInput {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskUpdateInput);

struct RenameAgentInput {
  std::string slot_id;
  std::string new_name;
};
MIRBEX_RECORD_DECL(RenameAgentInput);

struct SendMessageInput {
  std::string to;
  std::string message;
};
MIRBEX_RECORD_DECL(SendMessageInput);

struct ShutdownAgentInput {
  std::string slot_id;
  std::optional<std::string> reason;
};
MIRBEX_RECORD_DECL(ShutdownAgentInput);

// The arguments of a tool call read into its input record; the reader's
// message on failure.
template <class T>
std::expected<T, std::string> read_tool_input(const Json& arguments) {
  auto read = common::record::read_json<T>(arguments);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// ---- the relays' argument records and schemas ----
// The team tools reach the endpoint through two relays an agent starts: the
// team relay (mcp-team-stdio) publishes all ten, the guide (mcp-guide-stdio)
// its team subset beside its own tools. Each relay reads a call's arguments
// into its record (read_relay_params) and forwards what it read, and
// publishes the record's schema (params_schema) under the record's name.
// The records' names are in the texts the agents read (the schema's
// "title", "expected struct SpawnAgentParams with 6 elements"), so each
// relay keeps its own where they differ:
//   - spawning: the team relay reads name, agent_type, model,
//     custom_agent_id, backend, role (in that order); the guide reads name,
//     agent_type, custom_agent_id, model and drops role and backend
//     (guide_team::SpawnAgentParams); the endpoint reads SpawnAgentInput,
//     whose positions after the name may be left out;
//   - listing models: the team relay reads ListModelsParams, the guide
//     TeamListModelsParams (same field, its own name and description);
//   - the descriptions of the fields are each relay's own texts.

// A field of an argument record as its schema states it, in declaration
// order (also that of "required").
enum class ParamKind { Text, OptionalText, OptionalTextList };

struct ParamField {
  const char* name;
  ParamKind kind;
  const char* description;
};

struct ParamRecord {
  const char* name;
  std::vector<ParamField> fields;
};

// The input schema of a record: draft 2020-12, "title" = the record's name,
// each property its type and description, optional ones "default": null.
Json params_schema(const ParamRecord& record);

// Reads a relayed call's `arguments` into its record; the error is the
// message of the invalid-params refusal.
template <class T>
std::expected<T, std::string> read_relay_params(const Json& arguments) {
  auto read = common::record::read_json<T>(arguments);
  if (!read) return std::unexpected("failed to deserialize parameters: " + read.error().message);
  return std::move(*read);
}

// The records both relays read.
struct SendMessageParams {
  std::string to;
  std::string message;
};
MIRBEX_RECORD_DECL(SendMessageParams);

struct TaskCreateParams {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskCreateParams);

struct TaskUpdateParams {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskUpdateParams);

struct RenameAgentParams {
  std::string slot_id;
  std::string new_name;
};
MIRBEX_RECORD_DECL(RenameAgentParams);

struct ShutdownAgentParams {
  std::string slot_id;
  std::optional<std::string> reason;
};
MIRBEX_RECORD_DECL(ShutdownAgentParams);

struct ListModelsParams {
  std::optional<std::string> agent_type;
};
MIRBEX_RECORD_DECL(ListModelsParams);

struct DescribeAssistantParams {
  std::string custom_agent_id;
  std::optional<std::string> locale;
};
MIRBEX_RECORD_DECL(DescribeAssistantParams);

// The team relay's spawn.
struct SpawnAgentParams {
  std::string name;
  std::optional<std::string> agent_type;
  std::optional<std::string> model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> role;
};
MIRBEX_RECORD_DECL(SpawnAgentParams);

// The records only the guide's team subset reads.
namespace guide_team {

struct SpawnAgentParams {
  std::string name;
  std::optional<std::string> agent_type;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> model;
};
MIRBEX_RECORD_DECL(SpawnAgentParams);

struct TeamListModelsParams {
  std::optional<std::string> agent_type;
};
MIRBEX_RECORD_DECL(TeamListModelsParams);

}  // namespace guide_team

// The schemas of the team relay's records, and of the guide's team subset
// (SendMessageParams, SpawnAgentParams, TaskCreateParams, TaskUpdateParams,
// RenameAgentParams, ShutdownAgentParams, TeamListModelsParams,
// DescribeAssistantParams), each with that relay's texts.
const std::vector<ParamRecord>& team_relay_param_records();
const std::vector<ParamRecord>& guide_team_param_records();

// The listing tools' items: one object per task (keys "blocked_by",
// "blocks", "description", "id", "owner", "status", "subject"; description
// and owner null when absent) and one per agent slot ("backend", "model",
// "name", "role", "slot_id", "status"; a slot without a status shows
// "idle").
Json task_items(const std::vector<TeamTask>& tasks);
Json member_items(const std::vector<TeamAgent>& agents);
// Pretty JSON text with two-space indentation ("[]" for an empty list).
std::string pretty_json(const Json& value);

}  // namespace mirbex::team::mcp
