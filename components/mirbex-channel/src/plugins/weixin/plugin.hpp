#pragma once
// The Weixin bot. `initialize` checks the stored bot token and account id
// and builds the API client; `start` starts the long poll (and the sweep of
// downloaded media); `stop` ends both. Replies go out as new messages with
// the user's latest context token: text, then at most one image or file,
// uploaded encrypted to the media CDN. Weixin cannot edit, so an edit sends
// a new message.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "plugins/weixin/api.hpp"
#include "plugins/weixin/poll.hpp"

namespace mirbex::channel::plugins::weixin {

inline constexpr std::uint64_t kMaxSendFileBytes = 209'715'200;
// Downloaded media older than this are removed (swept every hour).
inline constexpr std::chrono::hours kMediaRetention{24};

struct WeixinSettings {
  std::shared_ptr<http::HttpClient> http;
  std::string api_base;
  std::string cdn_base;
  std::filesystem::path media_dir;
  UserAuthorizedCheck user_authorized;
  std::shared_ptr<common::async::Clock> clock;
  common::async::Backoff::Random jitter;  // of the poll's back-off waits; empty: random
  std::uint64_t inbound_media_limit = kDefaultInboundMediaLimit;
  std::uint64_t send_file_limit = kMaxSendFileBytes;
  // The users' context tokens by account, shared by the plugin's instances
  // (none: this instance's own, let go at its stop).
  std::shared_ptr<AccountContexts> contexts;
  // How long a call waits in the client's own line for a connection to the
  // bot API's host, where the client bounds them
  // (HttpClient::Options::max_host_connections); a call that found none
  // free within it never reached the platform.
  std::chrono::milliseconds connection_wait = http::ClientRequest{}.connection_wait;
};

class WeixinPlugin final : public ConnectedPlugin {
 public:
  explicit WeixinPlugin(WeixinSettings settings);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  std::optional<BotInfo> bot_info() const override { return bot_info_; }
  PluginType plugin_type() const override { return PluginType::Weixin; }
  // Error once the platform refused the token.
  PluginStatus status() const override {
    return refusal()->get() ? PluginStatus::Error : ConnectedPlugin::status();
  }
  std::optional<std::string> last_error() const override {
    if (auto refused = refusal()->get()) return refused;
    return ConnectedPlugin::last_error();
  }

  // The account of the credentials checked last (replies held for another
  // account wait for theirs).
  std::optional<std::string> account() const override {
    std::lock_guard hold(refusal_mutex_);
    if (account_.empty()) return std::nullopt;
    return account_;
  }

  // Tasks of the plugin still running (the poll and the media sweep).
  std::size_t running_tasks() const { return running_task_names().size(); }
  // The base URL the client uses (for tests and logs).
  std::optional<std::string> api_base_url() const {
    return api_ ? std::optional(api_->base_url()) : std::nullopt;
  }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;
  // The hourly sweep of the media folder, when there is one.
  std::vector<CompanionLoop> companions(const std::shared_ptr<common::async::Event>& stop) override;
  void release() override;

  WeixinSettings settings_;
  std::optional<BotInfo> bot_info_;
  // The refusal of the token checked last: replaced by a new check while
  // the status is read from other threads.
  std::shared_ptr<TokenRefusal> refusal() const {
    std::lock_guard hold(refusal_mutex_);
    return refusal_;
  }
  // The context tokens of the account checked last.
  std::shared_ptr<ContextTokens> tokens() const {
    std::lock_guard hold(refusal_mutex_);
    return tokens_;
  }
  mutable std::mutex refusal_mutex_;
  std::shared_ptr<TokenRefusal> refusal_ = std::make_shared<TokenRefusal>();  // guarded by refusal_mutex_
  std::shared_ptr<const WeixinApi> api_;
  std::string account_;  // of the credentials checked last; guarded by refusal_mutex_
  std::shared_ptr<ContextTokens> tokens_ = std::make_shared<ContextTokens>();  // guarded by refusal_mutex_
};

// Sends one image or file: checked (a regular file reached without a link,
// at most `limit` bytes), hashed, its upload address asked for, uploaded
// encrypted and announced as a media item.
boost::asio::awaitable<ChannelResult<void>> send_media_file(std::shared_ptr<const WeixinApi> api,
                                                            std::string cdn_base, std::string to_user_id,
                                                            std::string path, bool image,
                                                            std::optional<std::string> file_name,
                                                            std::optional<std::string> context_token,
                                                            std::uint64_t limit);

}  // namespace mirbex::channel::plugins::weixin
