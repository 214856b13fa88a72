#pragma once
// The DingTalk plugin's client of the DingTalk open-platform REST API: the
// app access token (cached until 300 s before it expires), the bot record,
// the AI card calls, robot messages and the stream registration. No call is
// retried here. An answer is a success only with a 2xx status and a body
// that is no DingTalk error object; a failure says whether the same call
// may pass later (a retry time: a rate limit, a server error, a refused
// access token that the next call replaces) or whether DingTalk refused the
// app's credentials.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/channel/error.hpp"
#include "plugins/dingtalk/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins::dingtalk {

// The public DingTalk open-platform API host.
inline constexpr const char* kDefaultDingtalkHost = "https://api.dingtalk.com";

class DingtalkApi {
 public:
  DingtalkApi(std::shared_ptr<http::HttpClient> client, std::string host, std::string client_id,
              std::string client_secret, std::shared_ptr<common::async::Clock> clock = nullptr);

  boost::asio::awaitable<ChannelResult<std::string>> get_token();
  boost::asio::awaitable<ChannelResult<RobotInfoResponse>> get_bot_info();
  boost::asio::awaitable<ChannelResult<void>> create_card(CreateCardInstanceRequest request);
  boost::asio::awaitable<ChannelResult<void>> deliver_card(DeliverCardRequest request);
  boost::asio::awaitable<ChannelResult<void>> update_card(std::string out_track_id, Json card_param_map);
  boost::asio::awaitable<ChannelResult<void>> streaming_write(StreamingWriteRequest request);
  // The group path when "openConversationId" is set, else the one-to-one
  // path. A reply whose body reports an error is a send failure.
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> send_robot_message(
      SendRobotMessageRequest request);
  boost::asio::awaitable<ChannelResult<RegisterStreamResponse>> register_stream();

  const std::string& client_id() const { return client_id_; }
  void clear_token();

 private:
  // One REST call of the API: its verb and path, the texts of its
  // failures and their kind.
  struct Endpoint {
    const char* method;
    std::string path;
    const char* failed;  // "DingTalk create card failed: "
    const char* parse;   // "DingTalk create card parse failed: "
    const char* error;   // "DingTalk create card error " (before an error object's code and message)
    ChannelError::Kind kind;
  };
  // One authorised call, its answer read as `Reply`: the reply, or the
  // error of the endpoint's kind.
  template <class Reply>
  boost::asio::awaitable<ChannelResult<Reply>> call(Endpoint endpoint, std::string body);
  // A card call: whether its answer says "success" true.
  boost::asio::awaitable<ChannelResult<bool>> card_call(Endpoint endpoint, std::string body);

  struct TokenCache {
    std::string token;
    std::chrono::steady_clock::time_point obtained_at;
    std::chrono::seconds lifetime{7200};
  };

  std::shared_ptr<http::HttpClient> client_;
  std::string host_;
  std::string client_id_;
  std::string client_secret_;
  std::shared_ptr<common::async::Clock> clock_;
  std::mutex mutex_;
  std::optional<TokenCache> token_;  // guarded by mutex_
};

// Reads a registration reply.
ChannelResult<RegisterStreamResponse> parse_register_response(std::uint16_t status, const std::string& body);

}  // namespace mirbex::channel::plugins::dingtalk
