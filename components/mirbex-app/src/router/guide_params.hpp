#pragma once
// The argument records of the guide MCP server's tools, and the JSON Schema
// each tool publishes as its `inputSchema`.
//
// A tool's `arguments` object is read into its record by field name: unknown
// keys are dropped, an optional key that is missing or null leaves the field
// empty, a missing required key or a value of another type refuses the call
// (JSON-RPC -32602, "failed to deserialize parameters: ...").

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::app {

struct CreateTeamParams {
  std::string summary;
  std::optional<std::string> name;
  std::optional<std::string> workspace;
};
MIRBEX_RECORD_DECL(CreateTeamParams);

struct ShutdownAgentParams {
  std::string slot_id;
  std::optional<std::string> reason;
};
MIRBEX_RECORD_DECL(ShutdownAgentParams);

struct RenameAgentParams {
  std::string slot_id;
  std::string new_name;
};
MIRBEX_RECORD_DECL(RenameAgentParams);

struct TaskUpdateParams {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskUpdateParams);

struct SpawnAgentParams {
  std::string name;
  std::optional<std::string> agent_type;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> model;
};
MIRBEX_RECORD_DECL(SpawnAgentParams);

struct DescribeAssistantParams {
  std::string custom_agent_id;
  std::optional<std::string> locale;
};
MIRBEX_RECORD_DECL(DescribeAssistantParams);

struct AssistantCreateParams {
  std::string name;
  std::string description;
  std::string agent_type;
  std::string rules;
  std::optional<std::vector<std::string>> enabled_skills;
};
MIRBEX_RECORD_DECL(AssistantCreateParams);

struct TaskCreateParams {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
MIRBEX_RECORD_DECL(TaskCreateParams);

struct ListModelsParams {
  std::optional<std::string> agent_type;
};
MIRBEX_RECORD_DECL(ListModelsParams);

struct TeamListModelsParams {
  std::optional<std::string> agent_type;
};
MIRBEX_RECORD_DECL(TeamListModelsParams);

struct SendMessageParams {
  std::string to;
  std::string message;
};
MIRBEX_RECORD_DECL(SendMessageParams);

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

// The record name of a guide tool's arguments ("CreateTeamParams" for
// "mirbex_create_team"); empty for the tools without arguments and for
// unknown tools.
std::string_view guide_tool_params(std::string_view tool);

// The input schema of a record by name (draft 2020-12, title = the record's
// name); null for an unknown name. Built once and shared.
const Json* guide_params_schema(std::string_view record);

// Reads a tool call's `arguments` into its record; the error is the message
// of the invalid-params refusal.
template <class T>
std::expected<T, std::string> read_guide_params(const Json& arguments) {
  auto read = common::record::read_json<T>(arguments);
  if (!read) return std::unexpected("failed to deserialize parameters: " + read.error().message);
  return std::move(*read);
}

}  // namespace mirbex::app
