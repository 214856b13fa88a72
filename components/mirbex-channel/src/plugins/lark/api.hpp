#pragma once
// The Lark plugin's client of the Lark open-platform API: the tenant access
// token (cached until 300 s before it expires), the bot's own record,
// interactive cards sent and updated, and the long connection's endpoint.
// No call is retried and no call looks at the HTTP status: the body's
// "code" decides. Shared by the plugin and its connection loop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/channel/error.hpp"
#include "plugins/lark/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins::lark {

// The public Lark (Feishu) open-platform host.
inline constexpr const char* kDefaultLarkHost = "https://open.feishu.cn";

class LarkApi {
 public:
  // `host`: the origin of the open platform (API under "/open-apis").
  LarkApi(std::shared_ptr<http::HttpClient> client, std::string host, std::string app_id,
          std::string app_secret, std::shared_ptr<common::async::Clock> clock = nullptr);

  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<BotInfoData>> get_bot_info();
  // The message id of the new card. A chat id of the form "ou_..." (a
  // user's open id, which a bot-menu click gives) is addressed as a user.
  boost::asio::awaitable<ChannelResult<std::string>> send_card(std::string chat_id, std::string card);
  boost::asio::awaitable<ChannelResult<void>> update_card(std::string message_id, std::string card);
  boost::asio::awaitable<ChannelResult<WsEndpointData>> get_ws_endpoint();

  const std::string& host() const { return host_; }
  // Drops the cached token (a reply said it is invalid or expired).
  void clear_token();

 private:
  boost::asio::awaitable<ChannelResult<std::string>> refresh_token();

  struct TokenCache {
    std::string token;
    std::chrono::steady_clock::time_point obtained_at;
    std::chrono::seconds lifetime{7200};
  };

  std::shared_ptr<http::HttpClient> client_;
  std::string host_;
  std::string app_id_;
  std::string app_secret_;
  std::shared_ptr<common::async::Clock> clock_;
  std::mutex mutex_;
  std::optional<TokenCache> token_;  // guarded by mutex_
};

// Reads an endpoint reply body.
ChannelResult<WsEndpointResponse> parse_ws_endpoint(const std::string& body);

}  // namespace mirbex::channel::plugins::lark
