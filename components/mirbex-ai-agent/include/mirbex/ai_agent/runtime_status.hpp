#pragma once
// Progress of a runtime that a conversation waits for (the managed Node.js
// runtime, a managed ACP tool), published as "runtime.statusChanged" events
// on the event bus, one per reported step, scoped to the conversation.

#include <memory>
#include <optional>
#include <string>

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/runtime/node/types.hpp"

namespace mirbex::ai_agent {

using ProgressReporter = runtime::node_runtime::NodeRuntimeProgressReporter;
using ProgressStep = runtime::node_runtime::NodeRuntimeProgress;

// Reports with "resource": "node".
std::shared_ptr<const ProgressReporter> conversation_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string conversation_id);

// Reports with "resource": "node", scoped to a custom agent's connection
// test (scope kind "custom_agent" and the test's scope id).
std::shared_ptr<const ProgressReporter> custom_agent_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string scope_id);

// Reports with "resource": "acp_tool" and "resource_id": `tool_id`
// ("claude-agent-acp" or "codex-acp").
std::shared_ptr<const ProgressReporter> conversation_acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string conversation_id, std::string tool_id);

// Reports for any scope: "resource": "node" without a resource id when
// `acp_tool_id` is none, else "acp_tool" with that tool.
std::shared_ptr<const ProgressReporter> scoped_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, api_types::runtime::RuntimeStatusScope scope,
    std::optional<std::string> acp_tool_id);

}  // namespace mirbex::ai_agent
