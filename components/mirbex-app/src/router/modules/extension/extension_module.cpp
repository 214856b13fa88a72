/*
 * Loads the extension registry during the build and then serves routes over that same registry.
 * The build resolves the scan folders from the data directory, awaits the load and keeps what the
 * routes need in members; mount later builds the route states from them. A load error is logged
 * and does not fail the build.
 */
#include "router/modules/extension/extension_module.hpp"

#include "log.hpp"
#include "mirbex/extension/hub_routes.hpp"
#include "mirbex/extension/loader.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/extension/routes.hpp"
#include "router/state.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

class ExtensionModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    // Both elapsed times below count from this one point, so the second includes the first.
    const auto start = context.build_start();
    auto registry = services.extension_registry();
    state_logger()->info("startup: extension states built elapsed_ms={}", elapsed_ms_since(start));
    auto scan_paths = extension::resolve_scan_paths_for_data_dir(services.data_dir());
    std::expected<void, extension::ExtensionError> loaded;
    loaded = co_await registry->initialize_with_scan_paths(std::move(scan_paths));
    if (!loaded) {
      state_logger()->warn(
          "extension registry initialize failed code=BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY "
          "stage=extension.registry.initialize error={}",
          loaded.error().display());
    }
    state_logger()->info("startup: extension registry initialized elapsed_ms={}", elapsed_ms_since(start));
    // Set only once the load has been awaited; mount takes a null registry_ to mean that there is
    // nothing to serve.
    registry_ = registry;
    hub_dir_ = extension::resolve_install_target_dir_for_data_dir(services.data_dir());
    event_bus_ = services.event_bus();
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!registry_) return;
    const extension::ExtensionRegistry& registry = *registry_;
    extension::extension_routes(routes.protected_group(extension::ExtensionRouterState{registry}));
    extension::HubIndexManager index(hub_dir_, registry);
    // The installer is built from `index` before `index` is moved into the router state below, so
    // these steps must keep their order.
    extension::HubInstaller installer(index, registry, event_bus_);
    extension::hub_routes(
        routes.protected_group(extension::HubRouterState{std::move(index), std::move(installer)}));
  }

 private:
  std::shared_ptr<extension::ExtensionRegistry> registry_;
  std::filesystem::path hub_dir_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
};

}  // namespace

std::unique_ptr<Module> extension_module() { return std::make_unique<ExtensionModule>(); }

}  // namespace mirbex::app
