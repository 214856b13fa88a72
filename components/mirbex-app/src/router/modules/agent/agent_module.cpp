/*
 * Builds the state behind the agent routes from the server's shared services, then mounts those
 * routes on a protected group. make_module ties the two steps together: what build_agent_state
 * returns is the state that mount_agent_routes moves into the group.
 */
#include "router/modules/agent/agent_module.hpp"

#include <utility>

#include "mirbex/ai_agent/routes/agent_routes.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/client.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

ai_agent::AgentRouterState build_agent_state(const ModuleContext& context) {
  const auto& services = context.services();
  ai_agent::AgentServiceDeps deps;
  deps.registry = services.agent_registry();
  deps.repository = std::make_shared<db::SqliteAgentMetadataRepository>(services.db(), services.data_key());
  deps.events = services.event_bus();
  deps.providers = std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key());
  deps.data_key = services.data_key();
  deps.data_dir = services.data_dir();
  deps.http_client = services.http_client();
  // The registry is asked of the services again because deps, which holds the other handle to it,
  // is moved into the service in this same expression.
  return ai_agent::AgentRouterState{services.agent_registry(),
                                    ai_agent::AgentService::create(std::move(deps))};
}

void mount_agent_routes(ModuleRoutes& routes, ai_agent::AgentRouterState state) {
  ai_agent::agent_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> agent_module() { return make_module(build_agent_state, mount_agent_routes); }

}  // namespace mirbex::app
