#pragma once
// The Discord REST client of one bot (API version 10): every request carries
// "Authorization: Bot <token>"; a message call that meets a 429 waits the
// answer's retry_after (at most 10 s) and tries once more.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "mirbex/channel/error.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/http/client.hpp"
#include "plugins/discord/types.hpp"

namespace mirbex::channel::plugins::discord {

inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kMessageLimit = 2000;

// The wait after a 429 answer whose body is `body`: its retry_after
// seconds (1 when there is no number there), between 0 and 10.
std::chrono::milliseconds retry_after_delay(std::string_view body);

class DiscordApi {
 public:
  // `host`: scheme and host of the REST API ("https://discord.com"); the
  // clock runs the wait after a 429.
  DiscordApi(std::shared_ptr<http::HttpClient> http, const std::string& host, std::string token,
             std::shared_ptr<common::async::Clock> clock);

  // users/@me, the token check of initialize.
  boost::asio::awaitable<ChannelResult<DiscordUser>> get_me() const;
  // gateway/bot: the gateway's address.
  boost::asio::awaitable<ChannelResult<GatewayBotResponse>> get_gateway_bot() const;
  // POST channels/<id>/messages.
  boost::asio::awaitable<ChannelResult<CreatedMessage>> create_message(std::string channel_id,
                                                                       std::string content) const;
  // PATCH channels/<id>/messages/<message id>.
  boost::asio::awaitable<ChannelResult<CreatedMessage>> edit_message(std::string channel_id,
                                                                     std::string message_id,
                                                                     std::string content) const;

  const std::string& token() const { return token_; }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // A request that got no answer: the transport error text (without the
  // URL), and whether a later try may pass (the connection closed before the
  // answer ended, or the time limit ran out).
  struct NoReply {
    std::string text;
    bool transient = false;
    bool unreached = false;  // it never reached Discord (no connection came free)
  };

 private:
  boost::asio::awaitable<std::expected<Reply, NoReply>> request(std::string method, std::string path,
                                                                std::string body) const;
  // Up to two attempts, the second only after a 429.
  boost::asio::awaitable<ChannelResult<CreatedMessage>> message_call(std::string method, std::string path,
                                                                     std::string body) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string base_;
  std::string token_;
  std::shared_ptr<common::async::Clock> clock_;
};

}  // namespace mirbex::channel::plugins::discord
