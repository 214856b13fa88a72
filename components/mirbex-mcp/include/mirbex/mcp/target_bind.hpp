#pragma once
// Where a stored server's secrets may go.
//
// Clients that may not see secrets get masks, and may hand them back in a
// definition they send. A mask is turned back into the stored secret only
// where the definition keeps the stored server's launch target (its kind with
// its URL, or with its command and arguments); a definition that moves the
// server while it hands back a mask is refused, so that a stored secret never
// follows a server to a new address or command. A stdio server's whole
// environment counts as part of its launch: any variable added, removed or
// given a new value (a library path, a configuration file a runtime loads)
// is a move, whatever its name.
//
// All of these compute over values handed in; none keeps state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The variables of a stored row that may change while masks are handed back:
// the model of the built-in image-generation server (a name its own program
// reads); none for every other row.
std::vector<std::string_view> free_variables(const db::McpServerRow& row);

// same_target, and for stdio the environment of `stored` handed back
// unchanged in `fresh` (common::env_kept), the `free` variables aside.
bool same_launch(const McpServerTransport& stored, const McpServerTransport& fresh,
                 const std::vector<std::string_view>& free = {});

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
