/*
 * Builds the JSON-RPC messages of a connection test and turns the ways it can end into an
 * McpConnectionTestResult. Failures go through failure_result, which joins a text, a code and JSON
 * details; a demand for sign-in and a success are built apart. A process that does not start takes
 * two steps: an error code or a resolver's message is sorted into a SpawnError, and
 * spawn_error_result then words it. Nothing here does I/O or keeps state.
 */
#include "mirbex/common/text.hpp"
#include "mirbex/mcp/connection_test.hpp"

namespace mirbex::mcp::connection_test {

using api_types::mcp::McpAuthMethod;
using api_types::mcp::McpConnectionTestErrorCode;

namespace protocol {

engine_mcp::JsonRpcRequest build_initialize_request(std::uint64_t id) {
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "mirbex-mcp-test"}, {"version", "1.0.0"}};
  return engine_mcp::JsonRpcRequest::make(id, "initialize", std::move(params));
}

engine_mcp::JsonRpcRequest build_initialized_notification() {
  return engine_mcp::JsonRpcRequest::notification("notifications/initialized");
}

// The id is fixed at 2, so the initialize request sent earlier on the same transport must use
// another one, or the two replies could not be told apart by id.
engine_mcp::JsonRpcRequest build_tools_list_request() {
  return engine_mcp::JsonRpcRequest::make(2, "tools/list");
}

}  // namespace protocol

McpConnectionTestResult failure_result(std::string error, McpConnectionTestErrorCode code, Json details) {
  McpConnectionTestResult out;
  out.error = std::move(error);
  out.code = code;
  out.details = std::move(details);
  return out;
}

namespace {

// Tab and the bytes 32 to 126 pass. A byte such as 0xE9, 233 as unsigned, fails, and an empty
// value passes.
bool printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

}  // namespace

McpConnectionTestResult auth_result(const std::optional<std::string>& www_authenticate) {
  McpConnectionTestResult out;
  out.needs_auth = true;
  // Without a printable header only needs_auth is set here. The lowercased copy serves the search
  // alone, and the header is returned as received. "Bearer realm=x" gives Oauth; a text that names
  // neither bearer nor oauth gives Basic.
  if (www_authenticate && printable(*www_authenticate)) {
    const std::string lower = common::text::ascii_lower(*www_authenticate);
    out.auth_method = lower.find("bearer") != std::string::npos || lower.find("oauth") != std::string::npos
                          ? McpAuthMethod::Oauth
                          : McpAuthMethod::Basic;
    out.www_authenticate = *www_authenticate;
  }
  return out;
}

namespace {

// The members of a record given as an object or as an array of its members
// in order; none when it is neither or the array has another length.
std::optional<std::vector<const Json*>> members(const Json& value, std::initializer_list<const char*> names) {
  // The pointers look into value, which must outlive the returned vector. nullptr stands for a
  // missing member and for a JSON null alike. There is one slot per name, in the order of names,
  // so callers index by position.
  std::vector<const Json*> out;
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (const auto& member : value) out.push_back(member.is_null() ? nullptr : &member);
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* name : names) {
    const auto it = value.find(name);
    out.push_back(it == value.end() || it->is_null() ? nullptr : &*it);
  }
  return out;
}

// The tools of a tools/list result: "tools" required, each tool's "name" a
// text, "description" a text when given, "inputSchema" anything; one tool
// that does not read makes the whole list unreadable.
std::optional<std::vector<api_types::mcp::McpToolResponse>> read_tools(const Json& result) {
  const auto list = members(result, {"tools"});
  if (!list || (*list)[0] == nullptr || !(*list)[0]->is_array()) return std::nullopt;
  std::vector<api_types::mcp::McpToolResponse> out;
  out.reserve((*list)[0]->size());
  // In array form ["add", null, {}] reads as a tool named add with no description and an empty
  // object as its schema. ["add"] has one member in place of three, so the whole list is given up.
  for (const auto& tool : *(*list)[0]) {
    const auto fields = members(tool, {"name", "description", "inputSchema"});
    if (!fields || (*fields)[0] == nullptr || !(*fields)[0]->is_string()) return std::nullopt;
    api_types::mcp::McpToolResponse shown;
    shown.name = (*fields)[0]->get<std::string>();
    if (const Json* description = (*fields)[1]) {
      if (!description->is_string()) return std::nullopt;
      shown.description = description->get<std::string>();
    }
    if (const Json* schema = (*fields)[2]) shown.input_schema = *schema;
    out.push_back(std::move(shown));
  }
  return out;
}

}  // namespace

McpConnectionTestResult success_result(const std::optional<Json>& result) {
  McpConnectionTestResult out;
  out.success = true;
  // The list is set before the result is looked at, so a success always carries one. It stays
  // empty when there is no result or read_tools cannot read it; neither case turns the success
  // into a failure.
  out.tools.emplace();
  if (!result) return out;
  if (auto tools = read_tools(*result)) out.tools = std::move(*tools);
  return out;
}

McpConnectionTestResult timeout_result(std::int64_t seconds) {
  return failure_result("Connection test timed out after " + std::to_string(seconds) + "s",
                        McpConnectionTestErrorCode::Timeout, Json{{"timeout_seconds", seconds}});
}

McpConnectionTestResult rpc_error_result(std::string_view method, std::int64_t code,
                                         std::string_view message) {
  return failure_result(
      std::string(method) + " error: " + std::string(message) + " (code " + std::to_string(code) + ")",
      McpConnectionTestErrorCode::RpcError, Json{{"method", method}, {"rpc_code", code}});
}

std::string_view missing_command_runtime(std::string_view command) {
  // Both separators count on every platform. C:\tools\NPX.CMD becomes npx.cmd, loses its last four
  // characters and gives "node", while python3.11 matches no name and gives "generic". The
  // returned views point at literals, so they outlive the local name.
  const auto slash = command.find_last_of("/\\");
  std::string name =
      common::text::ascii_lower(slash == std::string_view::npos ? command : command.substr(slash + 1));
  if (name.size() >= 4 && (name.ends_with(".exe") || name.ends_with(".cmd") || name.ends_with(".bat")))
    name.resize(name.size() - 4);
  if (name == "node" || name == "npm" || name == "npx" || name == "pnpx") return "node";
  if (name == "bun" || name == "bunx") return "bun";
  if (name == "uv" || name == "uvx") return "uv";
  if (name == "deno") return "deno";
  if (name == "python" || name == "python3") return "python";
  return "generic";
}

namespace {

// Expects a value that missing_command_runtime returns. One without a branch here gets the general
// advice at the end, so a new runtime with advice of its own needs a line in both functions.
std::string not_found_text(std::string_view runtime, std::string_view command) {
  const std::string c(command);
  if (runtime == "node")
    return "Command not found: " + c +
           ". VeruRiro usually provisions its managed Node runtime automatically. Retry the connection test, "
           "check backend logs if it still fails, or configure this MCP server to use an absolute command "
           "path.";
  if (runtime == "uv")
    return "Command not found: " + c +
           ". Install uv, then restart Mirbex or configure this MCP server to use an absolute command path.";
  if (runtime == "bun")
    return "Command not found: " + c +
           ". Install Bun (which includes bun/bunx), then restart Mirbex or configure this MCP server to use "
           "an "
           "absolute command path.";
  if (runtime == "deno")
    return "Command not found: " + c +
           ". Install Deno, then restart Mirbex or configure this MCP server to use an absolute command "
           "path.";
  if (runtime == "python")
    return "Command not found: " + c +
           ". Install Python, then restart Mirbex or configure this MCP server to use an absolute command "
           "path.";
  return "Command not found: " + c +
         ". Install the command or configure this MCP server to use an absolute command path.";
}

}  // namespace

McpConnectionTestResult spawn_error_result(std::string_view command, const SpawnError& error) {
  switch (error.kind) {
    case SpawnErrorKind::NotFound: {
      const auto runtime = missing_command_runtime(command);
      return failure_result(not_found_text(runtime, command), McpConnectionTestErrorCode::CommandNotFound,
                            Json{{"command", command}, {"runtime", runtime}});
    }
    case SpawnErrorKind::PermissionDenied:
      return failure_result("Permission denied: " + std::string(command),
                            McpConnectionTestErrorCode::CommandPermissionDenied, Json{{"command", command}});
    case SpawnErrorKind::Other:
      break;
  }
  return failure_result("Failed to start '" + std::string(command) + "': " + error.text,
                        McpConnectionTestErrorCode::CommandStartFailed,
                        Json{{"command", command}, {"io_error", error.text}});
}

// The resolver's failure arrives as text, so phrases in it decide, whatever their case. A match
// becomes NotFound, which spawn_error_result answers with advice on installing; other messages
// become a start failure that quotes them.
SpawnError runtime_resolution_error(std::string_view message) {
  const std::string lower = common::text::ascii_lower(message);
  for (const char* phrase : {"not found", "unsupported", "unavailable", "system node"}) {
    if (lower.find(phrase) != std::string::npos) return {SpawnErrorKind::NotFound, std::string(message)};
  }
  return {SpawnErrorKind::Other, std::string(message)};
}

SpawnError spawn_error_of(std::error_code code) {
  // Comparing with std::errc goes through the code's category, so a platform's own code for the
  // same condition matches too, not just the POSIX value.
  if (code == std::errc::no_such_file_or_directory) return {SpawnErrorKind::NotFound, code.message()};
  if (code == std::errc::permission_denied) return {SpawnErrorKind::PermissionDenied, code.message()};
  return {SpawnErrorKind::Other, code.message()};
}

}  // namespace mirbex::mcp::connection_test
