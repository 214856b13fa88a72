#pragma once
// The agent catalogue routes, mounted behind authentication:
//
//   GET    /api/agents                        the catalogue ("acp" and "mirbex" agents)
//   GET    /api/agents/diagnostics            the same, with why an agent is unavailable
//   POST   /api/agents/refresh                re-probe every command, then the catalogue
//   POST   /api/agents/health-check           is a built-in agent's command found?
//   POST   /api/agents/provider-health-check  can a stored provider serve a model?
//   PATCH  /api/agents/{id}/enabled           switch an agent on or off
//   PUT    /api/agents/{id}/launch-config     command, arguments and environment of a
//                                             catalogue agent that is not a custom one
//   POST   /api/agents/custom                 add a custom agent (after a passing probe)
//   PUT    /api/agents/custom/{id}            replace a custom agent (after a passing probe)
//   DELETE /api/agents/custom/{id}            remove a custom agent
//   POST   /api/agents/custom/try-connect     test a launch without storing it
//
// Every agent in a reply passes through shown_to with the caller's kind.
// Unhealthy providers, missing commands and failed connection tests are 200
// replies that say so; errors are malformed requests, unknown ids and
// internal faults (agent_error_to_api_error).

#include <memory>

#include "mirbex/ai_agent/services/agent_service.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::ai_agent {

struct AgentRouterState {
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<AgentService> service;
};

void agent_routes(http::StateGroup<AgentRouterState> group);

}  // namespace mirbex::ai_agent
