#include "router/modules/channel/channel_module.hpp"

#include <optional>
#include <string>
#include <utility>

#include "mirbex/channel/routes.hpp"
#include "mirbex/conversation/channel_delivery.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "router/modules/channel/channel_start.hpp"
#include "services/app_services.hpp"
#include "services/channel_services.hpp"

namespace mirbex::app {

namespace {

// How long a stop waits for the chat replies that are ending.
constexpr std::chrono::milliseconds kReplyEndsLimit{5000};

// The restore of the stored plugins, through the manager with the launch's
// plugin factory.
class ManagerRestorer final : public ChannelPluginRestorer {
 public:
  ManagerRestorer(std::shared_ptr<channel::ChannelManager> manager,
                  std::shared_ptr<const channel::PluginFactory> factory)
      : manager_(std::move(manager)), factory_(std::move(factory)) {}

  boost::asio::awaitable<std::expected<void, std::string>> restore_plugins() override {
    channel::ChannelResult<void> restored;
    restored = co_await manager_->restore_plugins(*factory_);
    if (!restored) co_return std::unexpected(restored.error().display());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<channel::ChannelManager> manager_;
  std::shared_ptr<const channel::PluginFactory> factory_;
};

class ChannelModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    const auto& channels = services.channels();
    auto receivers = channels->take_receivers();
    if (!receivers) {
      co_return std::unexpected(
          RouterBuildError("channel.state", "the chat plugins' queues were taken already"));
    }
    channel::ChannelRouterState state;
    state.manager = channels->manager();
    state.pairing_service = std::make_shared<channel::PairingService>(channels->repo(), services.event_bus());
    state.session_manager = std::make_shared<channel::SessionManager>(channels->repo());
    state.channel_repo = channels->repo();
    state.plugin_factory = channels->plugin_factory();
    state.settings_service = std::make_shared<channel::channel_settings::ChannelSettingsService>(
        std::make_shared<db::SqliteClientPreferenceRepository>(services.db(), services.data_key()));
    state.extension_registry = services.extension_registry();

    // The conversation bridge runs in the module's group; the stored
    // plugins come back there in the background.
    // The module's stop waits for the replies ending through it.
    open_replies_ = make_outbox(services, state.manager, context.task_group());
    manager_ = state.manager;
    ChannelBridgeParts parts{state.manager,          state.pairing_service, state.session_manager,
                             state.settings_service, channels->repo(),      context.task_group(),
                             open_replies_,          channels->intake()};
    auto restorer = std::make_shared<ManagerRestorer>(state.manager, state.plugin_factory);
    auto bridge =
        co_await start_channel_components(services, std::move(parts), std::move(receivers->messages),
                                          std::move(receivers->confirmations), std::move(restorer));
    // The scheduled jobs deliver to chats through it.
    if (auto kept = context.fulfil<conversation::ChannelTurnDelivery>(bridge.cron_delivery); !kept)
      co_return std::unexpected(std::move(kept.error()));
    login_.emplace(channel::WeixinLoginRouteState{channels->weixin_login(), context.task_group()});
    state_.emplace(std::move(state));
    co_return std::expected<void, RouterBuildError>();
  }

  // The replies ending now (final edit made, not yet crossed off the open
  // replies) finish before the bridge's tasks are cancelled: else the next
  // start would tell a whole reply it was interrupted.
  // The plugins hear of the stop first: a send whose answer would come
  // after it is not started (its reply stays for the next start, which
  // would send it again if it went now and its answer came too late).
  boost::asio::awaitable<void> stop(StopCause /*cause*/) override {
    if (!open_replies_) co_return;
    if (manager_) manager_->stopping(kReplyEndsLimit);
    bool finished = false;
    finished = co_await open_replies_->let_ends_finish(kReplyEndsLimit);
    (void)finished;
  }
  std::chrono::milliseconds stop_limit() const override { return kReplyEndsLimit + std::chrono::seconds(1); }

  void mount(ModuleRoutes& routes) override {
    if (state_) channel::channel_routes(routes.protected_group(std::move(*state_)));
    if (login_) channel::weixin_login_route(routes.protected_group(std::move(*login_)));
    state_.reset();
    login_.reset();
  }

 private:
  std::optional<channel::ChannelRouterState> state_;
  std::optional<channel::WeixinLoginRouteState> login_;
  std::shared_ptr<channel::bridge::OpenReplies> open_replies_;
  std::shared_ptr<channel::ChannelManager> manager_;
};

}  // namespace

std::unique_ptr<Module> channel_module() { return std::make_unique<ChannelModule>(); }

}  // namespace mirbex::app
