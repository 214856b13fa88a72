/*
 * Puts the remote agent service behind its authenticated routes: the build creates the service,
 * and the mount moves the state that holds it into the route group.
 */
#include "router/modules/remote_agent/remote_agent_module.hpp"

#include <utility>

#include "mirbex/ai_agent/routes/remote_agent_routes.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

ai_agent::RemoteAgentRouterState build_remote_agent_state(const ModuleContext& context) {
  const auto& services = context.services();
  // The service receives the data key itself, while the repository gets only the database.
  return ai_agent::RemoteAgentRouterState{std::make_shared<ai_agent::RemoteAgentService>(
      std::make_shared<db::SqliteRemoteAgentRepository>(services.db()), services.data_key())};
}

void mount_remote_agent_routes(ModuleRoutes& routes, ai_agent::RemoteAgentRouterState state) {
  ai_agent::remote_agent_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> remote_agent_module() {
  return make_module(build_remote_agent_state, mount_remote_agent_routes);
}

}  // namespace mirbex::app
