/*
 * Gathers the skill folders, the assistant's rules and the market source into one state during an
 * asynchronous build, and gives that state to the routes at mount.
 */
#include "router/modules/skills/skills_module.hpp"

#include "mirbex/extension/skills/routes.hpp"
#include "mirbex/http/client.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

class SkillsModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    extension::skills::SkillRouterState state;
    // Dereferenced without a check, so the container must hold its skill paths before this module
    // is built.
    state.skill_paths = *services.skill_paths();
    state.external_paths = co_await extension::skills::ExternalPathsManager::create(services.data_dir());
    state.assistant_dispatcher = services.assistant_rules();
    auto market = std::make_shared<extension::skills::SkillsMarketSource>();
    market->repository = services.skills_market_url();
    market->client = services.http_client();
    state.market = std::move(market);
    // Stored last, after the load above has finished, so mount finds either a complete state or
    // none.
    state_ = std::move(state);
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    extension::skills::skill_routes(routes.protected_group(std::move(*state_)));
    // A moved-from optional still counts as filled; the reset makes a second mount do nothing.
    state_.reset();
  }

 private:
  std::optional<extension::skills::SkillRouterState> state_;
};

}  // namespace

std::unique_ptr<Module> skills_module() { return std::make_unique<SkillsModule>(); }

}  // namespace mirbex::app
