/*
 * Offers the token usage ledger through two route groups over the same repositories: an
 * authenticated one, and an open one that is given the internal token.
 */
#include "router/modules/token_usage/token_usage_module.hpp"

#include <utility>

#include "mirbex/ai_agent/routes/token_usage_routes.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

ai_agent::TokenUsageRouterState build_token_usage_state(const ModuleContext& context) {
  const auto& services = context.services();
  return ai_agent::TokenUsageRouterState{
      std::make_shared<db::SqliteTokenUsageRepository>(services.db()),
      std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key()),
      services.internal_token()};
}

void mount_token_usage_routes(ModuleRoutes& routes, ai_agent::TokenUsageRouterState state) {
  // Copied before the state is moved. Both are arguments of one call below, whose evaluation order
  // is not fixed, so reading the token there could find it already moved from.
  auto token = state.internal_token;
  ai_agent::token_usage_routes(routes.protected_group(state));
  ai_agent::token_usage_internal_routes(routes.open_group(std::move(state)), std::move(token));
}

}  // namespace

std::unique_ptr<Module> token_usage_module() {
  return make_module(build_token_usage_state, mount_token_usage_routes);
}

}  // namespace mirbex::app
