#pragma once
// The Discord bot: the token check, the gateway loop's life and replies
// posted and edited through the REST API (2000 characters at most, button
// labels as text).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "plugins/discord/api.hpp"

namespace mirbex::channel::plugins::discord {

// The text of a reply: cut to the limit, the button labels appended, cut again.
std::string reply_text(const UnifiedOutgoingMessage& message);
// Whether a text is a Discord id (a snowflake: decimal digits only).
bool is_snowflake(std::string_view id);

class DiscordPlugin final : public ApiPlugin<const DiscordApi, PlatformDeps> {
 public:
  explicit DiscordPlugin(PlatformDeps deps);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  PluginType plugin_type() const override { return PluginType::Discord; }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;

  std::string bot_user_id_;
};

}  // namespace mirbex::channel::plugins::discord
