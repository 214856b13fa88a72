#pragma once
// The remote-agent routes, mounted behind authentication:
//
//   GET    /api/remote-agents                  200 [RemoteAgentListItem]
//   POST   /api/remote-agents                  201 RemoteAgentResponse
//   POST   /api/remote-agents/test-connection  200 {"success":true} (ws/wss opened within 10 s)
//   GET    /api/remote-agents/{id}             200 RemoteAgentResponse
//   PUT    /api/remote-agents/{id}             200 RemoteAgentResponse
//   DELETE /api/remote-agents/{id}             200 {"success":true}
//   POST   /api/remote-agents/{id}/handshake   200 {"status":"ok"} (OpenClaw, within 15 s)
//
// Replies carry secrets only masked. Failures go through
// agent_error_to_api_error.

#include <memory>

#include "mirbex/ai_agent/services/remote_agent_service.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::ai_agent {

struct RemoteAgentRouterState {
  std::shared_ptr<RemoteAgentService> service;
};

void remote_agent_routes(http::StateGroup<RemoteAgentRouterState> group);

}  // namespace mirbex::ai_agent
