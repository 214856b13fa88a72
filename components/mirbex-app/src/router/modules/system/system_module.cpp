/*
 * Supplies two modules: one for settings, preferences, providers and system information, and one
 * for the Bedrock connection test. Each builds its services from the container and moves them into
 * an authenticated route group. Within the system state, one provider service and one HTTP client
 * are shared by several services. Only the system module has a stop step, which ends the version
 * probe.
 */
#include "router/modules/system/system_module.hpp"

#include <utility>

#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "mirbex/system/bedrock_probe.hpp"
#include "mirbex/system/routes.hpp"
#include "mirbex/system/sysinfo.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// AWS endpoints: the environment's (AWS_ENDPOINT_URL_BEDROCK and the
// credential chain's own variables), else AWS's.
system::AwsSettings aws_settings() { return {}; }

system::SystemRouterState build_system_state(const ModuleContext& context) {
  const auto& services = context.services();
  auto settings = std::make_shared<db::SqliteSettingsRepository>(services.db());
  auto preferences =
      std::make_shared<db::SqliteClientPreferenceRepository>(services.db(), services.data_key());
  // Shared by the provider service and the model fetch service, so it is copied into each. The
  // settings and preferences repositories have one user apiece and are moved.
  auto providers = std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key());
  auto provider_service = std::make_shared<system::ProviderService>(providers, services.data_key());
  auto client = services.http_client();
  // The braces fill the first five members by position, so their order must match the struct's.
  // The remaining services are assigned by name below.
  system::SystemRouterState state{std::make_shared<system::SettingsService>(std::move(settings)),
                                  std::make_shared<system::ClientPrefService>(std::move(preferences)),
                                  provider_service, client, services.event_bus()};
  // Takes the same provider service as the routes and the protocol detection, so all of them work
  // through one object.
  state.model_fetch_service = std::make_shared<system::ModelFetchService>(
      providers, services.data_key(), provider_service, client, aws_settings());
  state.protocol_service = std::make_shared<system::ProtocolDetectionService>(client, provider_service);
  state.version_service = std::make_shared<system::VersionCheckService>(services.app_version(), client,
                                                                        services.github_api_url());
  state.runtime_prepare_service = std::make_shared<system::RuntimePrepareService>(services.event_bus());
  return state;
}

void mount_system_routes(ModuleRoutes& routes, system::SystemRouterState state) {
  system::system_routes(routes.protected_group(std::move(state)));
}

// The version probe the system info started, if it still runs.
boost::asio::awaitable<void> stop_version_probe(const ModuleContext& /*context*/, StopCause /*cause*/) {
  // Handed to the probe's stop as its limit. The cache is reached through a static accessor rather
  // than the module's state, which the mount has already moved away, so the stop needs nothing
  // from its context.
  constexpr auto kProbeStopLimit = std::chrono::seconds(2);
  co_await system::VersionCache::quarnix().stop(kProbeStopLimit);
}

// Needs no database or data key: the test has only the HTTP client and the AWS settings to work
// with.
system::ConnectionTestRouterState build_connection_test_state(const ModuleContext& context) {
  return {std::make_shared<system::ConnectionTestService>(context.services().http_client(), aws_settings())};
}

void mount_connection_test_routes(ModuleRoutes& routes, system::ConnectionTestRouterState state) {
  system::connection_test_routes(routes.protected_group(std::move(state)));
}

}  // namespace

// The stop function is passed as a third argument; the connection test module below leaves it out.
std::unique_ptr<Module> system_module() {
  return make_module(build_system_state, mount_system_routes, ModuleStop{stop_version_probe});
}

std::unique_ptr<Module> connection_test_module() {
  return make_module(build_connection_test_state, mount_connection_test_routes);
}

}  // namespace mirbex::app
