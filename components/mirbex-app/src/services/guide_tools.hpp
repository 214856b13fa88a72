#pragma once
// The guide MCP server's tools: their table as mcp-guide-stdio publishes it
// (guide_tool_table), their argument records, and the JSON Schema each tool
// publishes as its `inputSchema`. Those of its team subset, and
// the schema builder, are the team tools' own (mirbex/team/mcp/tools.hpp).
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
#include "mirbex/team/mcp/tools.hpp"
#include "services/stdio_tools.hpp"

namespace mirbex::app {

struct CreateTeamParams {
  std::string summary;
  std::optional<std::string> name;
  std::optional<std::string> workspace;
};
MIRBEX_RECORD_DECL(CreateTeamParams);

struct AssistantCreateParams {
  std::string name;
  std::string description;
  std::string agent_type;
  std::string rules;
  std::optional<std::vector<std::string>> enabled_skills;
};
MIRBEX_RECORD_DECL(AssistantCreateParams);

// The team subset's records, and the guide's ListModelsParams, are those of
// the team tools.
using team::mcp::DescribeAssistantParams;
using team::mcp::ListModelsParams;
using team::mcp::RenameAgentParams;
using team::mcp::SendMessageParams;
using team::mcp::ShutdownAgentParams;
using team::mcp::TaskCreateParams;
using team::mcp::TaskUpdateParams;
using team::mcp::guide_team::SpawnAgentParams;
using team::mcp::guide_team::TeamListModelsParams;

using team::mcp::ParamField;
using team::mcp::ParamKind;
using team::mcp::ParamRecord;
using team::mcp::params_schema;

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
  return team::mcp::read_relay_params<T>(arguments);
}

// The fifteen tools of mcp-guide-stdio, in the order they are registered:
// each forwards its arguments, read into its record and written back.
std::vector<StdioTool> guide_tool_table();

}  // namespace mirbex::app
