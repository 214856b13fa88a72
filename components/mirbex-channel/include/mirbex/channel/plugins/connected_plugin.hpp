#pragma once
// The life of a plugin that keeps a connection loop to its platform,
// written once: initialize runs the plugin's check and keeps the callbacks,
// (a second initialize first ends the loops of the first one, after its
// check passed), start spawns the plugin's loop and its companions (once: a second start
// while the loop runs starts nothing), stop asks them to stop and waits at
// most each one's limit (then cancels it), and the status and the last error
// come from the state the loop shares (a loop that gave up leaves its fixed
// text there).
//
// A plugin keeps only its check and its loop:
//
//   class DiscordPlugin final : public ConnectedPlugin {
//     asio::awaitable<CheckResult> check(PluginConfig config) override;  // keeps api_
//     asio::awaitable<void> loop(PluginCallbacks callbacks, std::shared_ptr<Event> stop) override {
//       return gateway_loop(GatewayLoop{.api = api_, .stop = std::move(stop), ...});
//     }
//     void release() override { api_.reset(); }
//   };
//
// A plugin over a platform's API client (ApiPlugin, below) keeps its
// dependencies, the client its check made and the bot the platform named
// in that base, which lets the client go at a stop:
//
//   class SlackPlugin final : public ApiPlugin<const SlackApi, PlatformDeps> { ... };
//   auto api = api_for_send();                 // the client, or "Plugin not initialized"
//   if (!api) co_return std::unexpected(api.error());
//
// `loop` is not a coroutine of the plugin: it returns the loop's own
// coroutine over values (a loop record), so that nothing in the loop points
// back at the plugin object.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/stop_handle.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::channel::plugins {

// A check that refused: the error initialize answers and the text the
// plugin's last error keeps.
struct CheckRefusal {
  ChannelError error;
  std::string last_error;
};
using CheckResult = std::expected<void, CheckRefusal>;

struct ConnectedPluginSpec {
  // The task group's name and the loop task's ("discord", "discord-gateway").
  std::string_view tasks_name;
  std::string_view loop_name;
  // "Discord": the lines "Discord plugin started" and "Discord plugin stopped".
  std::string_view display_name;
  const common::ComponentLogger* logger = nullptr;
  // What a start answers before a successful initialize or after a stop,
  // and whether it also sets the status to Error.
  ChannelError not_initialized = ChannelError::invalid_config("Plugin not initialized");
  bool not_initialized_is_error = false;
  std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(5);
  // Whether a start after a loop that gave up begins with a fresh state (no
  // last error), or keeps the text the loop left.
  bool fresh_state_after_fatal = false;
};

// A task that runs beside the connection loop and stops with it (a cache
// sweep), within its own limit.
struct CompanionLoop {
  boost::asio::awaitable<void> task;
  std::string name;
  std::chrono::steady_clock::duration stop_limit;
};

class ConnectedPlugin : public ChannelPlugin {
 public:
  explicit ConnectedPlugin(ConnectedPluginSpec spec) : spec_(std::move(spec)) {}
  // Asks the loop to stop and cancels it without waiting.
  ~ConnectedPlugin() override;

  boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig config,
                                                         PluginCallbacks callbacks) final;
  boost::asio::awaitable<ChannelResult<void>> start() final;
  boost::asio::awaitable<ChannelResult<void>> stop() final;

  // (A plugin whose platform can refuse it for good outside the loop, as
  // Weixin's token, puts that first.)
  PluginStatus status() const override { return shared_->status(); }
  std::optional<std::string> last_error() const override;

 protected:
  // The names of the plugin's tasks still running.
  std::vector<std::string> running_task_names() const;

  // Checks the credentials (and asks the platform about its bot); on
  // success the plugin keeps what its loop and its sends need.
  virtual boost::asio::awaitable<CheckResult> check(PluginConfig config) = 0;
  // The loop's coroutine, over what the check kept.
  virtual boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                            std::shared_ptr<common::async::Event> stop) = 0;
  // What runs beside the loop, watching the same stop signal.
  virtual std::vector<CompanionLoop> companions(const std::shared_ptr<common::async::Event>& stop) {
    (void)stop;
    return {};
  }
  // At a stop, after the loops ended: what the check kept is let go.
  virtual void release() {}

  // The state the plugin shares with its loop.
  const std::shared_ptr<SharedState>& shared() const { return shared_; }

 private:
  boost::asio::awaitable<void> stop_loops();

  ConnectedPluginSpec spec_;
  std::optional<std::string> last_error_;
  std::optional<PluginCallbacks> callbacks_;
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  std::unique_ptr<common::async::TaskGroup> tasks_;
  common::async::StopHandle loop_;
  // The companions' handles with their limits.
  std::vector<std::pair<common::async::StopHandle, std::chrono::steady_clock::duration>> companions_;
};

// A connected plugin over a platform's API client `Api` (const or not),
// with its dependencies `Deps` (a `clock` among them, null: the steady one).
template <class Api, class Deps>
class ApiPlugin : public ConnectedPlugin {
 public:
  std::optional<BotInfo> bot_info() const override { return bot_info_; }

 protected:
  ApiPlugin(ConnectedPluginSpec spec, Deps deps) : ConnectedPlugin(std::move(spec)), deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = common::async::steady_clock_source();
  }
  void release() override { api_.reset(); }

  // The client a send goes through, or the refusal of a plugin whose check
  // has not passed (or that stopped).
  ChannelResult<std::shared_ptr<Api>> api_for_send() const {
    auto api = api_;
    if (!api) return std::unexpected(ChannelError::platform_api("Plugin not initialized"));
    return api;
  }

  Deps deps_;
  std::shared_ptr<Api> api_;  // kept by the check, let go at a stop
  std::optional<BotInfo> bot_info_;
};

}  // namespace mirbex::channel::plugins
