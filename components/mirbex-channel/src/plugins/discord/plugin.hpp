#pragma once
// The Discord bot: the token check, the gateway loop's life and replies
// posted and edited through the REST API (2000 characters at most, button
// labels as text).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/stop_handle.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "plugins/discord/api.hpp"

namespace mirbex::channel::plugins::discord {

// The text of a reply: cut to the limit, the button labels appended, cut again.
std::string reply_text(const UnifiedOutgoingMessage& message);
// Whether a text is a Discord id (a snowflake: decimal digits only).
bool is_snowflake(std::string_view id);

class DiscordPlugin final : public ChannelPlugin {
 public:
  explicit DiscordPlugin(PlatformDeps deps);
  ~DiscordPlugin() override;

  boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig config,
                                                         PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<void>> start() override;
  boost::asio::awaitable<ChannelResult<void>> stop() override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  std::optional<BotInfo> bot_info() const override { return bot_info_; }
  PluginType plugin_type() const override { return PluginType::Discord; }
  PluginStatus status() const override { return shared_->status(); }
  std::optional<std::string> last_error() const override;

 private:
  PlatformDeps deps_;
  std::string bot_user_id_;
  std::optional<BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  std::shared_ptr<const DiscordApi> api_;
  std::optional<PluginCallbacks> callbacks_;
  std::unique_ptr<common::async::TaskGroup> tasks_;
  common::async::StopHandle loop_;
};

}  // namespace mirbex::channel::plugins::discord
