/*
 * Prepares stored MCP servers for agent launches: it resolves commands, decides which rows are
 * selected, writes servers as JSON for ACP and reads values out of a transport configuration.
 * CommandResolutions remembers its outcomes in done_; the free functions keep no state. The
 * readers answer a missing or wrongly typed value with null or an empty list, so member_of can
 * feed string_elements or string_members directly, while parse_transport_config reports bad JSON
 * as an error.
 */
#include "mirbex/ai_agent/factory/mcp_server.hpp"

#include <algorithm>

#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::ai_agent::factory {

boost::asio::awaitable<CommandResolutions::Result> CommandResolutions::resolve(
    std::string command, const runtime::node_runtime::NodeRuntimeProgressReporter* reporter) {
  if (const auto found = done_.find(command); found != done_.end()) co_return found->second;
  std::expected<runtime::ResolvedCommand, runtime::node_runtime::NodeRuntimeError> resolved =
      std::unexpected(runtime::node_runtime::NodeRuntimeError{});
  resolved = co_await runtime::node_runtime::ensure_runtime_command_with_reporter(command, reporter);
  Result result =
      resolved ? Result(std::move(*resolved)) : Result(std::unexpected(resolved.error().display()));
  // Failures are remembered too, as their display text, so a command that failed once gives the
  // same error from this object without another attempt.
  done_.emplace(std::move(command), result);
  co_return result;
}

namespace {
Json name_value_list(const std::vector<EnvPair>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json{{"name", name}, {"value", value}});
  return out;
}
}  // namespace

Json AcpMcpServer::to_json() const {
  switch (kind) {
    case Kind::Stdio:
      // Stdio is the one form written without a "type" member. The env and headers become arrays
      // of name and value objects, which keeps their order and any repeated name.
      return Json{{"name", name}, {"command", command}, {"args", args}, {"env", name_value_list(env)}};
    case Kind::Http:
      return Json{{"type", "http"}, {"name", name}, {"url", url}, {"headers", name_value_list(headers)}};
    case Kind::Sse:
      return Json{{"type", "sse"}, {"name", name}, {"url", url}, {"headers", name_value_list(headers)}};
  }
  return Json::object();
}

// A builtin row follows its own enabled flag whatever the selection says. For other rows a
// selection replaces the flag: with {"a"}, row "a" is taken even when disabled, and an empty
// selection takes none of them.
bool selects_stored_server(const db::McpServerRow& row,
                           const std::optional<std::vector<std::string>>& selection) {
  if (row.builtin) return row.enabled;
  if (selection) return std::find(selection->begin(), selection->end(), row.id) != selection->end();
  return row.enabled;
}

std::vector<std::string> string_elements(const Json* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& element : *array)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

std::vector<EnvPair> string_members(const Json* object) {
  std::vector<EnvPair> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [name, value] : object->items())
    if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  return out;
}

std::expected<Json, std::string> parse_transport_config(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected("invalid transport_config JSON: " + parsed.error());
  return std::move(*parsed);
}

// The pointer leads into the given object and must not outlive it.
const Json* member_of(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace mirbex::ai_agent::factory
