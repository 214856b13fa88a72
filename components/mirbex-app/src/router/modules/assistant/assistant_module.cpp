#include "router/modules/assistant/assistant_module.hpp"

#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/assistant/market_remote.hpp"
#include "mirbex/assistant/market_routes.hpp"
#include "mirbex/assistant/routes.hpp"
#include "mirbex/assistant/service.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// Writes in flight get this long at shutdown before they are cut short.
constexpr std::chrono::milliseconds kWritesLimit{5000};

class AssistantModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    auto service = services.assistant_service();
    if (services.market_config()) state_logger()->info("marketplace: configured for this launch");
    auto bootstrapped = co_await service->bootstrap_assistant_storage();
    if (!bootstrapped) {
      state_logger()->error("failed to bootstrap assistant storage error={}",
                            bootstrapped.error().to_string());
      co_return std::unexpected(
          RouterBuildError("router.assistant.bootstrap", "failed to bootstrap assistant storage")
              .with_source(bootstrapped.error().to_string()));
    }
    // The timed refresh runs in the module's group, which the stop ends.
    assistant::spawn_market_refresh(service, context.tasks());
    writes_ = service->write_gate();
    market_ = service->market();
    state_.emplace(assistant::AssistantRouterState{std::move(service)});
    co_return std::expected<void, RouterBuildError>();
  }

  // Ends the marketplace's downloads (an install still downloading its
  // package, a refresh, an inspection: each answers MarketRefused
  // "server_stopping"; an install past its download runs to its end), then
  // lets the writes in flight finish (at most 5 s; the gate is fair, so
  // writes that come later queue behind the stop); the module's group then
  // stops the marketplace refresh within 5 s.
  boost::asio::awaitable<void> stop(StopCause /*cause*/) override {
    if (market_) market_->stop_downloads();
    if (!writes_) co_return;
    const auto gate = writes_;
    const std::chrono::steady_clock::duration limit = kWritesLimit;
    const bool drained = co_await gate->drain_within(limit);
    if (!drained)
      services_logger()->warn("shutdown: an assistant write was still under way and is cut short");
  }
  // The writes' limit and room for the log line.
  std::chrono::milliseconds stop_limit() const override { return kWritesLimit + std::chrono::seconds(1); }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    assistant::assistant_package_routes(routes.protected_group(*state_));
    assistant::market_routes(routes.protected_group(*state_));
    assistant::assistant_routes(routes.protected_group(std::move(*state_)));
    state_.reset();
  }

 private:
  std::optional<assistant::AssistantRouterState> state_;
  std::shared_ptr<assistant::WriteGate> writes_;
  std::shared_ptr<assistant::MarketRuntime> market_;
};

}  // namespace

std::unique_ptr<Module> assistant_module() { return std::make_unique<AssistantModule>(); }

}  // namespace mirbex::app
