#pragma once
// Where a stored server's secrets may go.
//
// Clients that may not see secrets get masks, and may hand them back in a
// definition they send. A mask is turned back into the stored secret only
// where the definition keeps the stored server's launch target (its kind with
// its URL, or with its command and arguments); a definition that moves the
// server while it hands back a mask is refused, so that a stored secret never
// follows a server to a new address or command. Environment variables that
// name a target (common::is_target_env_name) count as part of it: giving one
// a new value is a move.
//
// All of these compute over values handed in; none keeps state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/json.hpp"
#include "mirbex/db/models/mcp_server.hpp"
#include "mirbex/mcp/types.hpp"

namespace mirbex::mcp {

// A pasted command line in a stdio command without arguments ("npx -y pkg",
// a launcher first: uv, npx, uvx, pnpx, bunx, node, deno, python, python3)
// split into command and arguments with shell-like quoting; anything else
// unchanged. A quote left open is InvalidTransport "Unterminated quoted
// command string".
McpResult<McpServerTransport> normalize_transport(McpServerTransport transport);

// Same kind and equal URL, or equal command and argument list (exact, masks
// included).
bool same_target(const McpServerTransport& a, const McpServerTransport& b);

namespace target_bind {

// Whether a variable of this name decides what a stdio server runs or loads
// before its own code: the dynamic loader's (LD_*, DYLD_*), the command
// search path (PATH), shell start-up files (BASH_ENV, ENV), the home folder
// (user site packages, .npmrc), and the start-up variables of the runtimes
// and package runners a server is launched with (PYTHON*, PIP_*, UV_*,
// NODE_*, NPM_CONFIG_*, BUN_*, DENO_*, PERL*, RUBY*, GEM_*, BUNDLE_*, LUA_*,
// JAVA_TOOL_OPTIONS and the other JVM options, JAVA_HOME, CLASSPATH,
// GCONV_PATH). Letters are compared in any case.
bool is_launch_env_name(std::string_view name);

// Whether the variable `name` given `submitted` moves the launch: a
// target-naming variable as common::env_target_moved has it, and a launch
// variable (is_launch_env_name) by the same rule (a first value moves it;
// the stored value or its mask keeps it).
bool env_launch_moved(std::string_view name, std::string_view submitted,
                      const std::optional<std::string>& stored);

// same_target, and for stdio no target-naming or launch variable of `fresh`
// moved from `stored`.
bool same_launch(const McpServerTransport& stored, const McpServerTransport& fresh);

// The submitted transport with masked URL and argument secrets of the row's
// stored transport put back where both name the same target; the submitted
// transport itself when the stored one cannot be read or is of another kind.
McpServerTransport restore_transport(const db::McpServerRow& row, const McpServerTransport& submitted);

// The submitted text with masked URL and argument targets of the row's text
// put back at the same places; the submitted text otherwise.
std::string restore_original_json(const db::McpServerRow& row, std::string submitted);

// Every value under "command", "args", "type" or "url" at any depth (not
// below "env" or "headers"), by its path ("/mcpServers/x/command"); none when
// the text is not JSON.
using TargetMap = std::map<std::string, Json>;
std::optional<TargetMap> targets_of(std::string_view text);
void collect_targets(const Json& value, std::string& path, TargetMap& out);

// The texts of an `original_json` handed in: as sent, and as restored.
struct OriginalJsonPair {
  std::string sent;
  std::string restored;
};

// InvalidEdit "更换地址或命令后需重新输入密钥 (enter the secrets again after
// changing the address or command of the MCP server '{name}')" when the new
// transport leaves the stored launch target while the submitted one (or the
// sent text) hands back a mask of a stored secret. Built-in rows are held to
// the same rule.
McpResult<void> refuse_moved_with_mask(const db::McpServerRow& row, const McpServerTransport* submitted,
                                       const McpServerTransport& fresh,
                                       const std::optional<OriginalJsonPair>& texts);

}  // namespace target_bind
}  // namespace mirbex::mcp
