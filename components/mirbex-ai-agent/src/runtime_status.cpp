#include "mirbex/ai_agent/runtime_status.hpp"

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::ai_agent {

namespace rt = api_types::runtime;

namespace {

constexpr std::string_view kEventName = "runtime.statusChanged";

std::shared_ptr<const ProgressReporter> reporter(std::shared_ptr<realtime::EventBroadcaster> bus,
                                                 rt::RuntimeStatusScopeKind scope_kind, std::string scope_id,
                                                 rt::RuntimeResourceKind resource,
                                                 std::optional<std::string> resource_id) {
  return std::make_shared<const ProgressReporter>([bus = std::move(bus), scope_kind,
                                                   scope_id = std::move(scope_id), resource,
                                                   resource_id = std::move(resource_id)](ProgressStep step) {
    rt::RuntimeStatusPayload payload;
    payload.resource = resource;
    payload.resource_id = resource_id;
    payload.scope = rt::RuntimeStatusScope{scope_kind, scope_id};
    payload.phase = step.phase;
    payload.failure_kind = step.failure_kind;
    payload.message = std::move(step.message);
    payload.status_code = step.status_code;
    bus->broadcast(api_types::WebSocketMessage::make(kEventName, common::record::write_json(payload)));
  });
}

}  // namespace

std::shared_ptr<const ProgressReporter> conversation_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string conversation_id) {
  return reporter(std::move(bus), rt::RuntimeStatusScopeKind::Conversation, std::move(conversation_id),
                  rt::RuntimeResourceKind::Node, std::nullopt);
}

std::shared_ptr<const ProgressReporter> custom_agent_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string scope_id) {
  return reporter(std::move(bus), rt::RuntimeStatusScopeKind::CustomAgent, std::move(scope_id),
                  rt::RuntimeResourceKind::Node, std::nullopt);
}

std::shared_ptr<const ProgressReporter> conversation_acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, std::string conversation_id, std::string tool_id) {
  return reporter(std::move(bus), rt::RuntimeStatusScopeKind::Conversation, std::move(conversation_id),
                  rt::RuntimeResourceKind::AcpTool, std::move(tool_id));
}

std::shared_ptr<const ProgressReporter> scoped_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> bus, rt::RuntimeStatusScope scope,
    std::optional<std::string> acp_tool_id) {
  const auto resource = acp_tool_id ? rt::RuntimeResourceKind::AcpTool : rt::RuntimeResourceKind::Node;
  return reporter(std::move(bus), scope.kind, std::move(scope.id), resource, std::move(acp_tool_id));
}

}  // namespace mirbex::ai_agent
