#pragma once
// The Slack app: both tokens checked at initialize, the Socket Mode loop's
// life, and replies posted and updated through the Web API.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/stop_handle.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "plugins/slack/api.hpp"

namespace mirbex::channel::plugins::slack {

// The text of a reply: cut to the limit, then the button labels appended.
std::string reply_text(const UnifiedOutgoingMessage& message);

class SlackPlugin final : public ChannelPlugin {
 public:
  explicit SlackPlugin(PlatformDeps deps);
  ~SlackPlugin() override;

  boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig config,
                                                         PluginCallbacks callbacks) override;
  boost::asio::awaitable<ChannelResult<void>> start() override;
  boost::asio::awaitable<ChannelResult<void>> stop() override;
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  std::optional<BotInfo> bot_info() const override { return bot_info_; }
  PluginType plugin_type() const override { return PluginType::Slack; }
  PluginStatus status() const override { return shared_->status(); }
  std::optional<std::string> last_error() const override;

 private:
  PlatformDeps deps_;
  std::string bot_user_id_;
  std::optional<BotInfo> bot_info_;
  std::optional<std::string> last_error_;
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  std::shared_ptr<const SlackApi> api_;
  std::optional<PluginCallbacks> callbacks_;
  std::unique_ptr<common::async::TaskGroup> tasks_;
  common::async::StopHandle loop_;
};

}  // namespace mirbex::channel::plugins::slack
