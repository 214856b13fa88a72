#pragma once
// The WeCom AI bot. `initialize` checks the bot id and secret by one
// subscription on a connection of its own (closed again at once); `start`
// starts the long-connection task. A reply to a chat that sent a message
// callback is a streamed answer to that chat's latest callback: a reply's
// placeholder opens the stream, later edits continue it and the edit that
// carries buttons closes it; a message of one piece (a notice, a command's
// answer) is a stream closed in its one frame. Any other message is a
// markdown message. Every frame goes through the task's outbound queue;
// the edit that closes a stream returns once WeCom took the closing frame,
// or with the reason it did not.

#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "plugins/wecom/connection.hpp"

namespace mirbex::channel::plugins::wecom {

inline constexpr std::size_t kReplyLimit = 4000;

class WecomPlugin final : public ConnectedPlugin {
 public:
  explicit WecomPlugin(WecomEndpoint endpoint);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;
  // The end of a reply's closing frame that WeCom refused for now and the
  // task writes again (its edit answered edit_pending).
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string chat_id,
                                                           std::string message_id) override;

  std::optional<BotInfo> bot_info() const override { return bot_info_; }
  PluginType plugin_type() const override { return PluginType::Wecom; }

 private:
  struct Credentials {
    std::string bot_id;
    std::string secret;
  };

  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;
  void release() override {
    outbound_tx_.reset();
    credentials_.reset();
  }

  WecomEndpoint endpoint_;
  std::optional<BotInfo> bot_info_;
  std::optional<Credentials> credentials_;
  std::shared_ptr<PendingReplies> pending_replies_ = std::make_shared<PendingReplies>();
  std::optional<OutboundSender> outbound_tx_;
  // Of the running task: how the replies' last frames ended.
  std::shared_ptr<LastFrames> last_frames_ = std::make_shared<LastFrames>();
};

}  // namespace mirbex::channel::plugins::wecom
