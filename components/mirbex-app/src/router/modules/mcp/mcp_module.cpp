#include "router/modules/mcp/mcp_module.hpp"

#include <exception>
#include <utility>

#include "log.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/mcp/routes.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

std::shared_ptr<http::HttpClient> make_client() {
  try {
    return std::make_shared<http::HttpClient>();
  } catch (const std::exception& e) {
    // Remote connection tests then fail to connect; the rest serves.
    state_logger()->error("mcp: no outgoing HTTP client error={}", e.what());
    return nullptr;
  }
}

mcp::McpRouterState build_mcp_state(const ModuleContext& context) {
  const auto& services = context.services();
  auto repository = std::make_shared<db::SqliteMcpServerRepository>(services.db(), services.data_key());
  auto tokens = std::make_shared<db::SqliteOAuthTokenRepository>(services.db(), services.data_key());
  auto client = make_client();
  auto port = client ? engine_mcp::make_http_client_port(client) : nullptr;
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
