#include "router/modules/cron/cron_module.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/command_port.hpp"
#include "mirbex/cron/routes.hpp"
#include "mirbex/cron/service.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// The service is held while its cut runs are continued.
boost::asio::awaitable<void> continue_cut_runs(std::shared_ptr<cron::CronService> service) {
  co_await service->continue_cut_runs();
}

class CronModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    auto service = services.cron_service();
    // Reopens half-approved cards, deletes orphan jobs and arms every
    // enabled job; it never fails.
    co_await service->init();
    // The runs a stop cut are continued with their follow-ups (a chat relay
    // among them: the chat line is built by then) on the turns' tasks, once
    // the server's first answer is out, as the desktop's cut turns are.
    const auto executor = co_await boost::asio::this_coro::executor;
    services.runtime_state()->turn_tasks(executor)->spawn(
        services.after_first_answer(continue_cut_runs(service)), "continue-cut-cron-runs");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - context.build_start());
    state_logger()->info("startup: cron state initialized elapsed_ms={}", elapsed.count());
    // The conversations carry out the scheduled-job commands of every reply
    // through this port from then on, and their deletes remove the
    // conversation's jobs (both promised to the conversation line).
    auto commands = std::make_shared<cron::CronCommandPort>(service);
    if (auto kept = context.fulfil<conversation::ICronService>(std::move(commands)); !kept)
      co_return std::unexpected(std::move(kept.error()));
    auto cascade = std::make_shared<conversation::LateDeleteHooks>();
    cascade->hooks.push_back(service);
    if (auto kept = context.fulfil(std::move(cascade)); !kept)
      co_return std::unexpected(std::move(kept.error()));
    // The jobs deliver to chats through the chat bridge, which the channel
    // line builds later.
    if (auto asked = context.later("channel", service->chat_delivery()); !asked)
      co_return std::unexpected(std::move(asked.error()));
    state_.emplace(cron::CronRouterState{std::move(service), services.conversation_repo(),
                                         common::text::utf8_lossy(services.work_dir().string())});
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    cron::cron_routes(routes.protected_group(std::move(*state_)));
    state_.reset();
  }

 private:
  std::optional<cron::CronRouterState> state_;
};

}  // namespace

std::unique_ptr<Module> cron_module() { return std::make_unique<CronModule>(); }

}  // namespace mirbex::app
