#pragma once
// The Slack app: both tokens checked at initialize, the Socket Mode loop's
// life, and replies posted and updated through the Web API.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "plugins/slack/api.hpp"

namespace mirbex::channel::plugins::slack {

// The text of a reply: cut to the limit, then the button labels appended.
std::string reply_text(const UnifiedOutgoingMessage& message);

class SlackPlugin final : public ApiPlugin<const SlackApi, PlatformDeps> {
 public:
  explicit SlackPlugin(PlatformDeps deps);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  PluginType plugin_type() const override { return PluginType::Slack; }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;

  std::string bot_user_id_;
};

}  // namespace mirbex::channel::plugins::slack
