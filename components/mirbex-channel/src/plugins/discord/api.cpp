#include "plugins/discord/api.hpp"

#include <algorithm>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "plugins/platform_http.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace record = common::record;
constexpr std::size_t kBodyLimit = std::size_t{1} * 1024 * 1024;

// A 2xx body as the wanted record, or the answer as an API error.
template <class T>
ChannelResult<T> decode_response(const DiscordApi::Reply& reply, std::string_view path) {
  if (reply.status < 200 || reply.status > 299) {
    auto error = ChannelError::platform_api(api_error_text(path, reply.status, reply.body));
    // A rate limit still in force, or a passing server fault: worth a later try.
    if (reply.status == 429)
      return std::unexpected(std::move(error).with_retry_after(retry_after_delay(reply.body)));
    if (reply.status >= 500) return std::unexpected(std::move(error).with_retry_after(kServerFaultWait));
    return std::unexpected(std::move(error));
  }
  auto value = record::read_text<T>(reply.body);
  if (!value) {
    return std::unexpected(ChannelError::platform_api("Discord " + std::string(path) +
                                                      " decode failed: " + value.error().message));
  }
  return std::move(*value);
}

}  // namespace

std::chrono::milliseconds retry_after_delay(std::string_view body) {
  double seconds = 1.0;
  auto parsed = common::json::parse(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("retry_after");
    if (it != parsed->end() && it->is_number()) seconds = it->get<double>();
  }
  seconds = std::clamp(seconds, 0.0, 10.0);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

DiscordApi::DiscordApi(std::shared_ptr<http::HttpClient> http, const std::string& host, std::string token,
                       std::shared_ptr<common::async::Clock> clock)
    : http_(std::move(http)), base_(host + "/api/v10"), token_(std::move(token)), clock_(std::move(clock)) {}

boost::asio::awaitable<std::expected<DiscordApi::Reply, DiscordApi::NoReply>> DiscordApi::request(
    std::string method, std::string path, std::string body) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = base_ + "/" + path;
  req.headers.add("authorization", "Bot " + token_);
  if (!body.empty()) {
    req.headers.add("content-type", "application/json");
    req.body = std::move(body);
  }
  std::expected<Reply, NoReply> out;
  std::expected<PlatformReply, PlatformCallError> reply;
  const PlatformCallLimits limits{.timeout = kRequestLimit, .body_limit = kBodyLimit};
  reply = co_await platform_call(http_, std::move(req), limits);
  // (A body cut short by a closed connection is no answer either.)
  if (!reply && (!reply.error().sent || reply.error().no_answer)) {
    out = std::unexpected(
        NoReply{std::move(reply.error().text), reply.error().no_answer, reply.error().unreached});
    co_return out;
  }
  // A body that could not be read whole decodes as nothing.
  if (!reply) {
    out = Reply{reply.error().status, std::string()};
    co_return out;
  }
  out = Reply{reply->status, std::move(reply->body)};
  co_return out;
}

boost::asio::awaitable<ChannelResult<DiscordUser>> DiscordApi::get_me() const {
  const std::string path = "users/@me";
  ChannelResult<DiscordUser> out = std::unexpected(ChannelError::platform_api(""));
  std::expected<Reply, NoReply> reply;
  std::string verb = "GET";
  std::string blank0;
  reply = co_await request(std::move(verb), path, std::move(blank0));
  if (!reply) {
    out = std::unexpected(ChannelError::connection_failed("Discord users/@me failed: " + reply.error().text));
  } else if (reply->status == 401) {
    out = std::unexpected(ChannelError::invalid_config("Discord bot token rejected (401)"));
  } else {
    out = decode_response<DiscordUser>(*reply, path);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<GatewayBotResponse>> DiscordApi::get_gateway_bot() const {
  const std::string path = "gateway/bot";
  ChannelResult<GatewayBotResponse> out = std::unexpected(ChannelError::platform_api(""));
  std::expected<Reply, NoReply> reply;
  std::string verb = "GET";
  std::string blank0;
  reply = co_await request(std::move(verb), path, std::move(blank0));
  if (!reply) {
    out =
        std::unexpected(ChannelError::connection_failed("Discord gateway/bot failed: " + reply.error().text));
  } else {
    out = decode_response<GatewayBotResponse>(*reply, path);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<CreatedMessage>> DiscordApi::message_call(std::string method,
                                                                               std::string path,
                                                                               std::string body) const {
  ChannelResult<CreatedMessage> out = std::unexpected(ChannelError::platform_api(""));
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::expected<Reply, NoReply> reply;
    reply = co_await request(method, path, body);
    if (!reply) {
      auto error = ChannelError::connection_failed("Discord " + path + " failed: " + reply.error().text);
      // Discord may be out for a while: the same call may pass later.
      if (reply.error().transient) (void)std::move(error).with_retry_after(kServerFaultWait);
      if (reply.error().unreached) (void)std::move(error).with_unreached();
      out = std::unexpected(std::move(error));
      break;
    }
    if (reply->status == 429 && attempt == 0) {
      const auto delay = retry_after_delay(reply->body);
      discord_logger()->warn("Discord rate limited path={} retry_after_ms={}", path, delay.count());
      co_await clock_->sleep(delay);
      continue;
    }
    out = decode_response<CreatedMessage>(*reply, path);
    // The bot's token refused: the same call passes once it is renewed, so
    // a reply refused so is held, not lost.
    if (!out && reply->status == 401) out = std::unexpected(std::move(out.error()).with_credential_refused());
    break;
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<CreatedMessage>> DiscordApi::create_message(std::string channel_id,
                                                                                 std::string content) const {
  MessageBody body{.content = std::move(content)};
  std::string path = "channels/" + channel_id + "/messages";
  ChannelResult<CreatedMessage> out = std::unexpected(ChannelError::platform_api(""));
  std::string verb = "POST";
  std::string text = record::write_text(body);
  out = co_await message_call(std::move(verb), std::move(path), std::move(text));
  co_return out;
}

boost::asio::awaitable<ChannelResult<CreatedMessage>> DiscordApi::edit_message(std::string channel_id,
                                                                               std::string message_id,
                                                                               std::string content) const {
  MessageBody body{.content = std::move(content)};
  std::string path = "channels/" + channel_id + "/messages/" + message_id;
  ChannelResult<CreatedMessage> out = std::unexpected(ChannelError::platform_api(""));
  std::string verb = "PATCH";
  std::string text = record::write_text(body);
  out = co_await message_call(std::move(verb), std::move(path), std::move(text));
  co_return out;
}

}  // namespace mirbex::channel::plugins::discord
