/*
 * Wires the stored MCP servers to their HTTP routes. The build creates the repositories over the
 * container's database and data key, wraps them in the config, connection test, OAuth and sync
 * services, and returns these as one state. The mount then moves that state into an authenticated
 * group.
 */
#include "router/modules/mcp/mcp_module.hpp"

#include <utility>

#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/mcp/routes.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

mcp::McpRouterState build_mcp_state(const ModuleContext& context) {
  const auto& services = context.services();
  // One repository object goes to both the config service and the sync adapters, so it is copied
  // into each. The token repository has a single user, the OAuth service, and is moved there.
  auto repository = std::make_shared<db::SqliteMcpServerRepository>(services.db(), services.data_key());
  auto tokens = std::make_shared<db::SqliteOAuthTokenRepository>(services.db(), services.data_key());
  const auto& client = services.http_client();
  auto port = engine_mcp::make_http_client_port(client);
  return mcp::McpRouterState{
      std::make_shared<mcp::McpConfigService>(repository),
      std::make_shared<mcp::connection_test::McpConnectionTestService>(services.event_bus(), std::move(port)),
      std::make_shared<mcp::McpOAuthService>(std::move(tokens), client),
      std::make_shared<mcp::McpSyncService>(mcp::default_adapters(repository))};
}

void mount_mcp_routes(ModuleRoutes& routes, mcp::McpRouterState state) {
  mcp::mcp_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> mcp_module() { return make_module(build_mcp_state, mount_mcp_routes); }

}  // namespace mirbex::app
