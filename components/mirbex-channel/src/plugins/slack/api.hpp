#pragma once
// The Slack Web API client of one app: "<host>/api/<method>", bearer tokens
// (the bot token for method calls and auth.test, the app-level token for
// opening Socket Mode connections), answers judged by their JSON body.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "mirbex/channel/error.hpp"
#include "mirbex/http/client.hpp"
#include "plugins/slack/types.hpp"

namespace mirbex::channel::plugins::slack {

inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kMessageLimit = 12000;

class SlackApi {
 public:
  // `host`: scheme and host of the Web API ("https://slack.com").
  SlackApi(std::shared_ptr<http::HttpClient> http, const std::string& host, std::string bot_token,
           std::string app_token);

  // auth.test with the bot token (the checks of initialize).
  boost::asio::awaitable<ChannelResult<AuthTestResponse>> auth_test() const;
  // apps.connections.open with the app-level token: a Socket Mode address.
  boost::asio::awaitable<ChannelResult<std::string>> connections_open() const;
  // A method call with the bot token and a JSON body.
  boost::asio::awaitable<ChannelResult<MessageResponse>> message_call(std::string method,
                                                                      std::string body) const;

 private:
  // The body of the answer, or the transport error text (without the URL).
  // `retry_after`, when given, is set from a 429's Retry-After (seconds), or
  // to the server-fault wait of a 5xx and of a call left without an answer.
  boost::asio::awaitable<std::expected<std::string, std::string>> post(
      std::string method, const std::string& token, std::string body,
      std::optional<std::chrono::milliseconds>* retry_after = nullptr) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string base_;
  std::string bot_token_;
  std::string app_token_;
};

}  // namespace mirbex::channel::plugins::slack
