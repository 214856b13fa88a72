#pragma once
// The WeCom AI bot. `initialize` checks the bot id and secret by one
// subscription on a connection of its own (closed again at once); `start`
// starts the long-connection task. A reply to a chat that sent a message
// callback is a streamed answer to that chat's latest callback: a reply's
// placeholder opens the stream, later edits continue it and the edit that
// carries buttons closes it; a message of one piece (a notice, a command's
// answer) is a stream closed in its one frame. Any other message is a
// markdown message. Every frame goes through the task's outbound queue;
// the edit that closes a stream, and a message of one frame, return once
// WeCom took that frame, or with the reason it did not. What WeCom answers
// to the reply frames, not their writes, makes the status: failing while it
// refuses them for now.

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
  PluginStatus status() const override;
  std::optional<std::string> last_error() const override;
  // A frame written is not a reply taken: WeCom's answer comes later.
  bool answers_in_results() const override { return false; }
  // From now on the connection writes only frames whose answer can come
  // within `within`.
  void stopping(std::chrono::steady_clock::duration within) override { stop_notice_->give(within); }

 private:
  struct Credentials {
    std::string bot_id;
    std::string secret;
  };

  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  // A message of one frame (a markdown message, a stream closed at once),
  // once WeCom took it or gave it up.
  boost::asio::awaitable<ChannelResult<void>> send_whole(OutboundSender tx, std::string text,
                                                         std::string message_id);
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
  std::shared_ptr<ReplyHealth> health_ = std::make_shared<ReplyHealth>();
  // The server's stop coming, for every task of this plugin.
  const std::shared_ptr<StopNotice> stop_notice_ = std::make_shared<StopNotice>();
};

}  // namespace mirbex::channel::plugins::wecom
