#pragma once
// An MCP server as an ACP agent is told of it in the session request, and
// the rules both builds share for choosing the user's stored servers.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/db/models/mcp_server.hpp"
#include "mirbex/runtime/node/types.hpp"
#include "mirbex/runtime/resolved_command.hpp"

namespace mirbex::ai_agent::factory {

using EnvPair = std::pair<std::string, std::string>;

struct AcpMcpServer {
  enum class Kind : std::uint8_t { Stdio, Http, Sse };
  Kind kind = Kind::Stdio;
  std::string name;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvPair> env;
  // http, sse
  std::string url;
  std::vector<EnvPair> headers;

  // The protocol's form: {"name", "command", "args", "env": [{"name",
  // "value"}]} for stdio; {"type": "http" or "sse", "name", "url",
  // "headers": [{"name", "value"}]} otherwise.
  Json to_json() const;
  bool operator==(const AcpMcpServer&) const = default;
};

// Whether a stored server is given to a conversation: a built-in one when it
// is switched on; any other one, when the conversation has a selection
// (even empty), exactly when its id is selected; without a selection, when
// it is switched on.
bool selects_stored_server(const db::McpServerRow& row,
                           const std::optional<std::vector<std::string>>& selection);

// The string elements of a JSON array, in order (none for no array), and
// the string members of a JSON object (none for no object).
std::vector<std::string> string_elements(const Json* array);
std::vector<EnvPair> string_members(const Json* object);

// The commands of one build's stdio MCP servers, each distinct command
// resolved once: resolving "node", "npm" or "npx" validates the managed
// Node.js runtime again with three child processes (and a failed runtime is
// prepared again), which a build with many such servers would otherwise
// repeat for every one of them. One build uses it, one step after another,
// so it takes no lock.
class CommandResolutions {
 public:
  using Result = std::expected<runtime::ResolvedCommand, std::string>;
  // The resolution of `command` (the resolver's text on failure); the first
  // one reports its progress to `reporter`, when there is one.
  boost::asio::awaitable<Result> resolve(std::string command,
                                         const runtime::node_runtime::NodeRuntimeProgressReporter* reporter);
  std::size_t size() const { return done_.size(); }

 private:
  std::map<std::string, Result, std::less<>> done_;
};

// A stored server's transport configuration, or "invalid transport_config
// JSON: " and the parser's text.
std::expected<Json, std::string> parse_transport_config(std::string_view text);
// The member of an object, or null (also for a value that is no object).
const Json* member_of(const Json& object, const char* name);

}  // namespace mirbex::ai_agent::factory
