#include "router/modules/assistant/assistant_module.hpp"

#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/assistant/routes.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

class AssistantModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    if (services.market_config_path()) state_logger()->info("marketplace: configured for this launch");
    // The marketplace runtime of this launch is stored in the service here
    // (set_market) once the marketplace exists.
    auto service = services.assistant_service();
    auto bootstrapped = co_await service->bootstrap_assistant_storage();
    if (!bootstrapped) {
      state_logger()->error("failed to bootstrap assistant storage error={}",
                            bootstrapped.error().to_string());
      co_return std::unexpected(
          RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage")
              .with_source(bootstrapped.error().to_string()));
    }
    state_.emplace(assistant::AssistantRouterState{std::move(service)});
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    assistant::assistant_package_routes(routes.protected_group(*state_));
    assistant::assistant_routes(routes.protected_group(std::move(*state_)));
    state_.reset();
  }

 private:
  std::optional<assistant::AssistantRouterState> state_;
};

}  // namespace

std::unique_ptr<Module> assistant_module() { return std::make_unique<AssistantModule>(); }

}  // namespace mirbex::app
