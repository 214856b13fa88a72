#pragma once
// Preparing the managed Node.js runtime and the managed ACP tools ahead of
// need, with every step published as a "runtime.statusChanged" event for
// the scope (conversation, MCP server, custom agent) it was asked for.
//
//   POST /api/system/ensure-node-runtime       {"scope": {...}}
//   POST /api/system/ensure-managed-acp-tool   {"tool_id": "codex-acp" | "claude-agent-acp", "scope": {...}}
//
// Both answer {"success": true, "data": {"ready": true}}, or 400 with the
// failure's text; a publisher or a network that failed (Node.js's publisher
// or npm's registry did not answer, answered a status, sent a wrong body)
// answers 502 BAD_GATEWAY with the failure's text as `error` (and as
// details.cause). A call that finds another preparation of Node.js
// running waits for it and takes its outcome, and does not repeat it. Tool preparations of the whole process,
// from these routes, the start-up and the agents, take the one install lock of the managed ACP tools; a tool
// already valid answers without taking it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using api_types::runtime::RuntimeStatusScope;

class RuntimePrepareService {
 public:
  explicit RuntimePrepareService(std::shared_ptr<realtime::EventBroadcaster> events)
      : events_(std::move(events)) {}

  boost::asio::awaitable<SystemResult<>> ensure_node_runtime(RuntimeStatusScope scope) const;
  // "Unsupported managed ACP tool '{}'" for an id other than the two
  // (compared exactly), with no event.
  boost::asio::awaitable<SystemResult<>> ensure_managed_acp_tool(std::string tool_id,
                                                                 RuntimeStatusScope scope) const;

 private:
  std::shared_ptr<realtime::EventBroadcaster> events_;
};

// The start-up preparation: the Node.js runtime, then "codex-acp", then
// "claude-agent-acp", scoped to the custom agent "startup"; stops at the
// first failure and gives it (the caller logs the outcome).
boost::asio::awaitable<SystemResult<>> prepare_runtimes_at_startup(
    std::shared_ptr<realtime::EventBroadcaster> events);

}  // namespace mirbex::system
