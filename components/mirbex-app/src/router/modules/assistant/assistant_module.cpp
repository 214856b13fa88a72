#include "router/modules/assistant/assistant_module.hpp"

#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/assistant/market_remote.hpp"
#include "mirbex/assistant/market_routes.hpp"
#include "mirbex/assistant/routes.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// The timed catalog refresh; cancelling it is its stop signal.
class RefreshTask final : public MarketRefreshTask {
 public:
  explicit RefreshTask(common::async::TaskHandle handle) : handle_(std::move(handle)) {}
  boost::asio::awaitable<void> shutdown_within(std::chrono::milliseconds limit) override {
    handle_.cancel();
    co_await handle_.join_for(limit);
  }

 private:
  common::async::TaskHandle handle_;
};

class AssistantModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    auto service = services.assistant_service();
    const auto& market_config = services.market_config();
    if (market_config) state_logger()->info("marketplace: configured for this launch");
    auto runtime = std::make_shared<assistant::MarketRuntime>(
        std::make_shared<db::SqliteMarketInstallRepository>(services.db()), market_config,
        services.http_client());
    runtime->for_client(services.app_version());
    service->set_market(std::move(runtime));
    auto bootstrapped = co_await service->bootstrap_assistant_storage();
    if (!bootstrapped) {
      state_logger()->error("failed to bootstrap assistant storage error={}",
                            bootstrapped.error().to_string());
      co_return std::unexpected(
          RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage")
              .with_source(bootstrapped.error().to_string()));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    if (auto refresh = assistant::spawn_market_refresh(service, executor))
      services.market_refresh().put(std::make_shared<RefreshTask>(std::move(*refresh)));
    state_.emplace(assistant::AssistantRouterState{std::move(service)});
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    assistant::assistant_package_routes(routes.protected_group(*state_));
    assistant::market_routes(routes.protected_group(*state_));
    assistant::assistant_routes(routes.protected_group(std::move(*state_)));
    state_.reset();
  }

 private:
  std::optional<assistant::AssistantRouterState> state_;
};

}  // namespace

std::unique_ptr<Module> assistant_module() { return std::make_unique<AssistantModule>(); }

}  // namespace mirbex::app
