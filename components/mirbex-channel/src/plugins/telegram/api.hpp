#pragma once
// The Telegram Bot API client of one bot: "<host>/bot<token>/<method>", JSON
// bodies, every answer judged by its envelope and its HTTP status (an error
// status is a failure whatever its body: Telegram's gateways answer 502 and
// 504 with HTML pages). The token travels in the path, so no URL of these
// calls ever reaches an error text or a log line whole.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/error.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/http/client.hpp"
#include "plugins/telegram/types.hpp"

namespace mirbex::channel::plugins::telegram {

inline const common::ComponentLogger telegram_logger{"mirbex_channel::telegram"};

// Per request, long polls included.
inline constexpr std::chrono::seconds kRequestLimit{35};
// How long a getUpdates call holds the request open at Telegram.
inline constexpr std::uint32_t kPollTimeoutSeconds = 25;

// The updates of one getUpdates answer (a JSON array), in order. One that
// cannot be read is skipped with a warning; when its update_id can be read
// it stays in the list without message or press, so that the next offset
// confirms it. None when the answer is no array.
std::optional<std::vector<TgUpdate>> read_update_batch(const Json& result);

class TelegramApi {
 public:
  // `host`: scheme and host of the Bot API ("https://api.telegram.org").
  TelegramApi(std::shared_ptr<http::HttpClient> http, const std::string& host, const std::string& token);

  // getMe: the bot's own user.
  boost::asio::awaitable<ChannelResult<TgUser>> get_me() const;
  // sendMessage: the sent message.
  boost::asio::awaitable<ChannelResult<TgMessage>> send_message(SendMessageRequest request) const;
  // editMessageText.
  boost::asio::awaitable<ChannelResult<void>> edit_message_text(EditMessageTextRequest request) const;
  // getUpdates with timeout (and offset when given): the updates in order.
  boost::asio::awaitable<ChannelResult<std::vector<TgUpdate>>> get_updates(std::optional<std::int64_t> offset,
                                                                           std::uint32_t timeout) const;
  // answerCallbackQuery without text; `ok` false is only logged.
  boost::asio::awaitable<ChannelResult<void>> answer_callback_query(std::string callback_query_id) const;

  // "<host>/bot<token>": secret, never logged.
  const std::string& base() const { return base_; }

 private:
  // One Bot API method: its name, its verb and the kind of its failures.
  struct Method {
    std::string_view name;
    std::string_view verb;
    ChannelError::Kind kind;
    // What a refusal (`ok` false) is shown as, when not "<name> failed: "
    // with the method's kind.
    std::string_view refused_text = {};
    ChannelError::Kind refused_kind = kind;
    // Whether a refusal with this description is no failure of the method
    // (an edit that changes nothing); also where a refusal is logged.
    bool (*settles)(const std::optional<std::string>& description) = nullptr;
  };
  // One call of `method`, its answer read as `Envelope`: the envelope of
  // an answer that says `ok` (or that the method settles), else the
  // method's failure, with what the answer says beyond its text (a retry
  // time, refused markup, refused credentials).
  template <class Envelope>
  boost::asio::awaitable<ChannelResult<Envelope>> call(Method method, std::string query,
                                                       std::string body) const;

  std::shared_ptr<http::HttpClient> http_;
  std::string base_;
};

}  // namespace mirbex::channel::plugins::telegram
