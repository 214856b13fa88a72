#include "mirbex/channel/plugins/lark/plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "lark_log.hpp"
#include "lark_loop.hpp"

namespace mirbex::channel::plugins::lark {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kLarkCleanupPeriod = std::chrono::seconds(60);
constexpr auto kLarkDedupMaxAge = std::chrono::seconds(300);

boost::asio::awaitable<void> lark_cleanup_loop(std::shared_ptr<EventDedup> dedup,
                                               std::shared_ptr<common::async::Event> stop,
                                               std::shared_ptr<common::async::Clock> clock) {
  while (!stop->is_set()) {
    auto sleeping = clock->sleep(kLarkCleanupPeriod);
    auto stopping = stop->wait();
    co_await (std::move(sleeping) || std::move(stopping));
    if (stop->is_set()) break;
    const auto done = dedup->cleanup(kLarkDedupMaxAge, clock->now());
    if (done.removed > 0)
      lark_plugin_logger()->debug("Lark dedup cache cleanup removed={} remaining={}", done.removed,
                                  done.remaining);
  }
}

std::string lark_card_of(const UnifiedOutgoingMessage& message) {
  const auto text = truncate_message(message.text.value_or(""), kLarkMessageLimit, LengthUnit::Characters);
  return build_interactive_card(text, message.buttons);
}

}  // namespace

LarkPlugin::LarkPlugin(LarkPluginDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = common::async::steady_clock_source();
}

LarkPlugin::~LarkPlugin() {
  if (shutdown_) shutdown_->set();
}

std::optional<std::string> LarkPlugin::last_error() const {
  if (auto fatal = state_->fatal_error()) return std::string(*fatal);
  return last_error_;
}

std::vector<std::string> LarkPlugin::running_tasks() const {
  return tasks_ ? tasks_->running_names() : std::vector<std::string>();
}

boost::asio::awaitable<ChannelResult<void>> LarkPlugin::initialize(PluginConfig config,
                                                                   PluginCallbacks callbacks) {
  state_->set_status(PluginStatus::Initializing);
  const auto app_id = credential_field(config.credentials, "app_id");
  const auto app_secret = credential_field(config.credentials, "app_secret");
  auto refuse = [this](ChannelError error, std::string last) {
    state_->set_status(PluginStatus::Error);
    last_error_ = std::move(last);
    return std::unexpected(std::move(error));
  };
  if (!app_id) co_return refuse(ChannelError::invalid_config("Missing Lark app_id"), "Missing Lark app_id");
  if (!app_secret)
    co_return refuse(ChannelError::invalid_config("Missing Lark app_secret"), "Missing Lark app_secret");
  if (!deps_.http_client) {
    co_return refuse(ChannelError::connection_failed("HTTP client init failed: no HTTP client"),
                     "HTTP client init failed: no HTTP client");
  }
  auto api = std::make_shared<LarkApi>(deps_.http_client, deps_.host, *app_id, *app_secret, deps_.clock);
  ChannelResult<BotInfoData> bot;
  bot = co_await api->get_bot_info();
  if (!bot) {
    auto error = bot.error();
    co_return refuse(std::move(error), "Credential validation failed: " + bot.error().display());
  }
  bot_info_ = BotInfo{bot->open_id, bot->app_name, std::nullopt};
  lark_plugin_logger()->info("Lark bot initialized bot_name={} bot_id={}", bot->app_name, bot->open_id);
  api_ = std::move(api);
  callbacks_ = std::move(callbacks);
  state_->set_status(PluginStatus::Ready);
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> LarkPlugin::start() {
  state_->set_status(PluginStatus::Starting);
  // A second start while the loop runs starts nothing (one bot, one
  // connection).
  if (ws_task_.valid() && !ws_task_.done()) {
    state_->set_status(PluginStatus::Running);
    co_return ChannelResult<void>{};
  }
  auto callbacks = std::move(callbacks_);
  callbacks_.reset();
  if (!callbacks || !api_) {
    state_->set_status(PluginStatus::Error);
    co_return std::unexpected(ChannelError::connection_failed("Plugin not initialized"));
  }
  if (shutdown_) shutdown_->set();
  shutdown_ = std::make_shared<common::async::Event>();
  // A loop that gave up before left its fatal text in the old state.
  if (state_->fatal_error()) state_ = std::make_shared<SharedState>();
  if (!tasks_)
    tasks_ = std::make_unique<common::async::TaskGroup>(co_await boost::asio::this_coro::executor, "lark");
  auto loop = std::make_shared<LarkLoop>();
  loop->api = api_;
  loop->callbacks = std::move(*callbacks);
  loop->dedup = dedup_;
  loop->stop = shutdown_;
  loop->clock = deps_.clock;
  loop->state = state_;
  loop->connect_timeout = deps_.connect_timeout;
  loop->handshake_timeout = deps_.handshake_timeout;
  ws_task_ = tasks_->spawn(ws_loop(loop), "lark-ws");
  cleanup_task_ = tasks_->spawn(lark_cleanup_loop(dedup_, shutdown_, deps_.clock), "lark-dedup-cleanup");
  state_->set_status(PluginStatus::Running);
  lark_plugin_logger()->info("Lark plugin started");
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> LarkPlugin::stop() {
  state_->set_status(PluginStatus::Stopping);
  if (shutdown_) shutdown_->set();
  shutdown_.reset();
  // The stop event ends both loops at their next wait; a task that is
  // still running after its wait is cancelled, and never connects again.
  if (ws_task_.valid()) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await ws_task_.join_for(std::chrono::seconds(5));
    if (!ended) ws_task_.cancel();
  }
  if (cleanup_task_.valid()) {
    std::optional<common::async::TaskOutcome> ended;
    ended = co_await cleanup_task_.join_for(std::chrono::seconds(2));
    if (!ended) cleanup_task_.cancel();
  }
  ws_task_ = {};
  cleanup_task_ = {};
  api_.reset();
  state_->set_status(PluginStatus::Stopped);
  lark_plugin_logger()->info("Lark plugin stopped");
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<std::string>> LarkPlugin::send_message(std::string chat_id,
                                                                            UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  auto card = lark_card_of(message);
  co_return co_await api->send_card(std::move(chat_id), std::move(card));
}

boost::asio::awaitable<ChannelResult<void>> LarkPlugin::edit_message(std::string, std::string message_id,
                                                                     UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
  auto card = lark_card_of(message);
  co_return co_await api->update_card(std::move(message_id), std::move(card));
}

}  // namespace mirbex::channel::plugins::lark
