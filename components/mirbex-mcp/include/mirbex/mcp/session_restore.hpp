#pragma once
// A conversation's MCP servers before its agent is launched.
//
// The servers frozen into a conversation may carry masks in their URL or
// argument secrets. restore_session_snapshot puts the stored secrets back
// from the live stored server of the same name, and only where both name the
// same launch target; environment and header values are not touched here.
// It never fails: the result has one entry per snapshot entry, in order, with
// the same id and name.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/api_types/session_mcp.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/mcp/types.hpp"

namespace mirbex::mcp::session_restore {

using api_types::agent_build_extra::SessionMcpServer;
using api_types::agent_build_extra::SessionMcpTransport;

struct StoredPair {
  std::string name;
  McpServerTransport transport;
};

boost::asio::awaitable<std::vector<SessionMcpServer>> restore_session_snapshot(
    const db::IMcpServerRepository& repository, const std::vector<SessionMcpServer>& snapshot,
    std::string conversation_id);

// Rows whose transport cannot be read take no part.
std::vector<StoredPair> stored_transports(const std::vector<db::McpServerRow>& rows);
std::vector<SessionMcpServer> restore_masked_session_servers(const std::vector<StoredPair>& stored,
                                                             const std::vector<SessionMcpServer>& snapshot,
                                                             const std::string& conversation_id);
void restore_transport(SessionMcpTransport& session, const McpServerTransport& stored);

// What is compared of two servers' launch targets. A stdio command that is
// not valid UTF-8 is Unreadable, the same as nothing.
struct StdioTarget {
  std::string_view command;
  const std::vector<std::string>* args = nullptr;
  const std::map<std::string, std::string>* env = nullptr;  // none: not compared
};
struct HttpTarget {
  std::string_view url;
};
struct SseTarget {
  std::string_view url;
};
struct Unreadable {};
using LaunchTarget = std::variant<StdioTarget, HttpTarget, SseTarget, Unreadable>;

// Streamable HTTP counts as HTTP.
LaunchTarget launch_target_of(const SessionMcpTransport& transport);
LaunchTarget launch_target_of(const McpServerTransport& transport);

// The same target, the first possibly masked: equal kinds; for stdio an
// equal command, arguments equal outside their secret slots, and the
// environment of `b` handed back unchanged in `a` (common::env_kept;
// compared when both carry their environment);
// for URLs the same target with a masked password or masked sensitive values
// allowed. Unreadable is the same as nothing, itself included.
bool same_launch_target(const LaunchTarget& a, const LaunchTarget& b);

}  // namespace mirbex::mcp::session_restore
