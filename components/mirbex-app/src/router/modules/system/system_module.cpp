#include "router/modules/system/system_module.hpp"

#include <utility>

#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "mirbex/system/routes.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

system::SystemRouterState build_system_state(const ModuleContext& context) {
  const auto& services = context.services();
  auto settings = std::make_shared<db::SqliteSettingsRepository>(services.db());
  auto preferences =
      std::make_shared<db::SqliteClientPreferenceRepository>(services.db(), services.data_key());
  auto providers = std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key());
  return system::SystemRouterState{
      std::make_shared<system::SettingsService>(std::move(settings)),
      std::make_shared<system::ClientPrefService>(std::move(preferences)),
      std::make_shared<system::ProviderService>(std::move(providers), services.data_key()),
      services.http_client(), services.event_bus()};
}

void mount_system_routes(ModuleRoutes& routes, system::SystemRouterState state) {
  system::system_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> system_module() { return make_module(build_system_state, mount_system_routes); }

}  // namespace mirbex::app
