/*
 * Serves the team tools over standard input and output and relays each call to the local team
 * endpoint. run_mcp_team_stdio reads the environment, then gives run_stdio_tool_server the tool
 * table and a callback that leads through forward_to_tcp to team_forward. There exchange_team_call
 * yields a TeamAnswer, which team_tool_result turns into the JSON the agent gets. read_team_answer
 * maps a raw answer body to the same variant, so text, remote errors and local failures stay apart
 * until that last step.
 */
#include "commands/cmd_team_stdio.hpp"

#include <utility>

#include "commands/error.hpp"
#include "commands/team_exchange.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/team/mcp/tools.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr const char* kTeamSubcommand = "mcp-team-stdio";
constexpr std::string_view kTeamRemoteError = "local team tool returned an error";

// Built once per thread, as the tool table is built at each use.
const Json* team_schema(std::string_view record) {
  // The returned pointers lead into this thread's own vector, which is not changed after it is
  // built; they stay valid until the thread ends, so a tool table must not outlive the thread that
  // made it.
  thread_local const std::vector<std::pair<std::string, Json>> schemas = [] {
    std::vector<std::pair<std::string, Json>> built;
    for (const auto& r : team::mcp::team_relay_param_records())
      built.emplace_back(r.name, team::mcp::params_schema(r));
    return built;
  }();
  for (const auto& [name, schema] : schemas) {
    if (name == record) return &schema;
  }
  // Reached when no record has this exact name, so the names spelled out in tool_router have to
  // match those of team_relay_param_records.
  return nullptr;
}

template <class T>
std::expected<Json, std::string> team_arguments(const Json& given) {
  // The arguments go through the typed record and back, so what is forwarded is the record as
  // write_json writes it, not the agent's own JSON. A failed read returns its message and nothing
  // is converted.
  auto read = team::mcp::read_relay_params<T>(given);
  if (!read) return std::unexpected(std::move(read.error()));
  return common::record::write_json(*read);
}

std::expected<Json, std::string> no_team_arguments(const Json& /*given*/) { return Json::object(); }

// The descriptions agents read are the team endpoint's own, looked up by
// tool name in its catalogue (made once, kept for the process).
std::string_view team_description(std::string_view name) {
  // The views returned below point into this vector, which is why it is static: a local one would
  // leave every description in the tool table dangling.
  static const std::vector<team::mcp::ToolDescriptor> catalogue = team::mcp::all_tool_descriptors();
  for (const auto& tool : catalogue) {
    if (tool.name == name) return tool.description;
  }
  return {};
}

// The first of `candidates` found in `value`.
std::optional<Json> first_code(const Json& value,
                               std::initializer_list<std::initializer_list<std::string_view>> candidates) {
  for (const auto& path : candidates) {
    if (auto code = extract_nested_code(value, path)) return code;
  }
  return std::nullopt;
}

std::string_view team_failure_message(CliBoundaryCode code) {
  using enum CliBoundaryCode;
  // These texts go into the tool result the agent sees. A code without a case of its own gets the
  // general message, so a new local failure needs a case here to be told apart by its text.
  switch (code) {
    case McpJsonSerializeFailed:
      return "failed to serialize MCP JSON frame";
    case McpTcpConnectFailed:
      return "failed to connect to local MCP TCP listener";
    case McpTcpWriteFailed:
      return "failed to write MCP frame to TCP listener";
    case McpTcpReadFailed:
      return "failed to read MCP frame from TCP listener";
    case McpToolResponseUnexpected:
      return "unexpected local team tool response";
    case McpToolRemoteError:
      return kTeamRemoteError;
    default:
      return "team stdio tool forwarding failed";
  }
}

}  // namespace

TeamAnswer read_team_answer(std::string_view body) {
  const auto unexpected = [] {
    return CliBoundaryError(CliBoundaryCode::McpToolResponseUnexpected, kTeamSubcommand,
                            "unexpected local team tool response");
  };
  auto parsed = common::json::parse(common::text::utf8_lossy(body));
  if (!parsed) return unexpected();
  const Json& answer = *parsed;
  // Checked ahead of result, and by the key's presence alone: an answer holding both keys is a
  // remote error, and an error that is not an object gives one with both codes empty.
  if (answer.is_object() && answer.contains("error")) {
    return TeamRemoteError{extract_nested_code(answer, {"error", "code"}),
                           first_code(answer, {{"error", "data", "domainCode"},
                                               {"error", "data", "code"},
                                               {"error", "data", "errorCode"}})};
  }
  if (!answer.is_object() || !answer.contains("result")) return unexpected();
  const Json& result = answer["result"];
  if (result.is_string()) return result.get<std::string>();
  if (result.is_object()) {
    const auto is_error = result.find("isError");
    // Only the JSON boolean true marks a failure; a missing flag or the string "true" leaves the
    // result to be read as content.
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
      // The nested codes come first, which suits results shaped like those of tool_error. With
      // {"structuredContent": {"code": "A"}, "domainCode": "B"} the domain code is "A", since both
      // nested and outer names are tried in the order listed.
      return TeamRemoteError{first_code(result, {{"structuredContent", "upstreamCode"}, {"upstreamCode"}}),
                             first_code(result, {{"structuredContent", "domainCode"},
                                                 {"structuredContent", "code"},
                                                 {"structuredContent", "errorCode"},
                                                 {"domainCode"},
                                                 {"code"},
                                                 {"errorCode"}})};
    }
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      std::string text;
      // Tells an empty text from no text at all: [{"text": ""}] answers with an empty string,
      // while [] or a list of items without text is unexpected. It also places the separators, so
      // "a" and "b" join as "a\nb" and a leading empty piece still gets its newline.
      bool any = false;
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto piece = item.find("text");
        if (piece == item.end() || !piece->is_string()) continue;
        if (any) text += '\n';
        text += piece->get_ref<const std::string&>();
        any = true;
      }
      if (any) return text;
    }
  }
  return unexpected();
}

Json team_tool_result(const TeamAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer)) return tool_text_result(*text);
  if (const auto* remote = std::get_if<TeamRemoteError>(&answer)) {
    return tool_error(CliBoundaryCode::McpToolRemoteError, kTeamRemoteError, remote->upstream_code,
                      remote->domain_code);
  }
  // The one alternative left once the two above are ruled out; std::get would throw if TeamAnswer
  // gained a fourth that is not handled before this line.
  const auto& failure = std::get<CliBoundaryError>(answer);
  write_stderr_line(failure.stderr_line());
  return tool_error(failure.code, team_failure_message(failure.code));
}

std::expected<TeamStdioEnv, CliBoundaryError> TeamStdioEnv::from_env(std::string_view subcommand) {
  const auto port = required_mcp_env(subcommand, "TEAM_MCP_PORT");
  if (!port) return std::unexpected(port.error());
  auto token = required_mcp_env(subcommand, "TEAM_MCP_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  auto slot = required_mcp_env(subcommand, "TEAM_AGENT_SLOT_ID");
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The port's form is checked after all three variables are found, so a bad port together with a
  // missing slot id is reported as the missing slot id.
  const auto parsed = parse_required_port(subcommand, "TEAM_MCP_PORT", *port);
  if (!parsed) return std::unexpected(parsed.error());
  TeamStdioEnv env;
  env.port = *parsed;
  env.token = std::move(*token);
  env.slot_id = std::move(*slot);
  return env;
}

TeamStdioServer::TeamStdioServer(TeamStdioEnv env)
    : env_(std::make_shared<const TeamStdioEnv>(std::move(env))) {}

std::vector<StdioTool> TeamStdioServer::tool_router() {
  const Json* none = &empty_input_schema();
  return {
      {"team_send_message", team_description("team_send_message"), team_schema("SendMessageParams"),
       &team_arguments<team::mcp::SendMessageParams>},
      {"team_spawn_agent", team_description("team_spawn_agent"), team_schema("SpawnAgentParams"),
       &team_arguments<team::mcp::SpawnAgentParams>},
      {"team_task_create", team_description("team_task_create"), team_schema("TaskCreateParams"),
       &team_arguments<team::mcp::TaskCreateParams>},
      {"team_task_update", team_description("team_task_update"), team_schema("TaskUpdateParams"),
       &team_arguments<team::mcp::TaskUpdateParams>},
      {"team_task_list", team_description("team_task_list"), none, &no_team_arguments},
      {"team_members", team_description("team_members"), none, &no_team_arguments},
      {"team_rename_agent", team_description("team_rename_agent"), team_schema("RenameAgentParams"),
       &team_arguments<team::mcp::RenameAgentParams>},
      {"team_shutdown_agent", team_description("team_shutdown_agent"), team_schema("ShutdownAgentParams"),
       &team_arguments<team::mcp::ShutdownAgentParams>},
      {"team_list_models", team_description("team_list_models"), team_schema("ListModelsParams"),
       &team_arguments<team::mcp::ListModelsParams>},
      {"team_describe_assistant", team_description("team_describe_assistant"),
       team_schema("DescribeAssistantParams"), &team_arguments<team::mcp::DescribeAssistantParams>},
  };
}

namespace {

asio::awaitable<Json> team_forward(std::shared_ptr<const TeamStdioEnv> env, std::string tool,
                                   Json arguments) {
  // The frame's own env pointer keeps the token and slot id alive until the exchange is over,
  // independent of the TeamStdioServer that started it.
  auto exchanging =
      exchange_team_call(env->port, env->token, env->slot_id, std::move(tool), std::move(arguments));
  TeamAnswer answer;
  answer = co_await std::move(exchanging);
  co_return team_tool_result(answer);
}

}  // namespace

asio::awaitable<Json> TeamStdioServer::forward_to_tcp(std::string tool, Json arguments) const {
  return team_forward(env_, std::move(tool), std::move(arguments));
}

asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_team_stdio() {
  std::expected<int, CliBoundaryError> outcome = 0;
  auto env = TeamStdioEnv::from_env();
  if (!env) {
    outcome = std::unexpected(std::move(env.error()));
  } else {
    auto server = std::make_shared<const TeamStdioServer>(std::move(*env));
    // The captured pointer shares ownership, so the server lives as long as any copy of this
    // callback.
    StdioToolCall call = [server](std::string tool, Json arguments) {
      return server->forward_to_tcp(std::move(tool), std::move(arguments));
    };
    std::string name = kTeamSubcommand;
    auto serving = run_stdio_tool_server(std::move(name), &TeamStdioServer::tool_router, std::move(call));
    outcome = co_await std::move(serving);
  }
  co_return outcome;
}

}  // namespace mirbex::app
