#include "plugins/telegram/api.hpp"

#include <algorithm>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "mirbex/common/json.hpp"
#include "plugins/platform_http.hpp"

namespace mirbex::channel::plugins::telegram {
namespace {

namespace record = common::record;

// getUpdates brings at most 100 updates; the other answers are one record.
constexpr std::size_t kUpdatesBodyLimit = std::size_t{16} * 1024 * 1024;
constexpr std::size_t kBodyLimit = std::size_t{1} * 1024 * 1024;

// The send error of an answer with "ok" false, with what its body says
// beyond the description: the retry time of a rate limit
// ("parameters.retry_after", seconds) or of a server error, and whether the
// HTML of the text was refused.
ChannelError refusal(std::string text, const std::string& body) {
  ChannelError error = ChannelError::send_failed(std::move(text));
  auto parsed = common::json::parse(body);
  if (!parsed || !parsed->is_object()) return error;
  const Json& doc = *parsed;
  const auto code =
      doc.value("error_code", Json()).is_number_integer() ? doc["error_code"].get<std::int64_t>() : 0;
  if (code == 429) {
    std::int64_t seconds = 1;
    if (auto params = doc.find("parameters"); params != doc.end() && params->is_object()) {
      if (auto after = params->find("retry_after"); after != params->end() && after->is_number_integer())
        seconds = std::max<std::int64_t>(0, after->get<std::int64_t>());
    }
    return std::move(error).with_retry_after(std::chrono::seconds(seconds));
  }
  if (code >= 500) return std::move(error).with_retry_after(kServerFaultWait);
  const std::string description =
      doc.value("description", Json()).is_string() ? doc["description"].get<std::string>() : "";
  if (description.find("can't parse entities") != std::string::npos)
    return std::move(error).with_markup_refused();
  return error;
}

// An edit that would change nothing is refused as "message is not modified":
// the message already shows what was asked.
bool says_not_modified(const std::optional<std::string>& description) {
  return description && description->find("message is not modified") != std::string::npos;
}

}  // namespace

std::optional<std::vector<TgUpdate>> read_update_batch(const Json& result) {
  if (!result.is_array()) return std::nullopt;
  std::vector<TgUpdate> out;
  out.reserve(result.size());
  for (const auto& item : result) {
    auto update = record::read_json<TgUpdate>(item);
    if (update) {
      out.push_back(std::move(*update));
      continue;
    }
    const Json* id = nullptr;
    if (item.is_object()) {
      if (const auto it = item.find("update_id"); it != item.end() && it->is_number_integer()) id = &*it;
    }
    telegram_logger()->warn("Telegram update unreadable, skipped update_id={} error={}",
                            id ? std::to_string(id->get<std::int64_t>()) : std::string("unknown"),
                            update.error().message);
    if (id) out.push_back(TgUpdate{id->get<std::int64_t>(), std::nullopt, std::nullopt});
  }
  return out;
}

TelegramApi::TelegramApi(std::shared_ptr<http::HttpClient> http, const std::string& host,
                         const std::string& token)
    : http_(std::move(http)), base_(host + "/bot" + token) {}

// Errors: "<method> request failed: <why>" before any answer, "<method>
// parse failed: <why>" when the body could not be read whole.
boost::asio::awaitable<std::expected<std::string, std::string>> TelegramApi::call(std::string method,
                                                                                  std::string http_method,
                                                                                  std::string query,
                                                                                  std::string body) const {
  http::ClientRequest request;
  request.method = std::move(http_method);
  request.url = base_ + "/" + method + query;
  if (!body.empty()) {
    request.headers.add("content-type", "application/json");
    request.body = std::move(body);
  }
  const PlatformCallLimits limits{.timeout = kRequestLimit,
                                  .body_limit = method == "getUpdates" ? kUpdatesBodyLimit : kBodyLimit};
  std::expected<std::string, std::string> out;
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(http_, std::move(request), limits);
  if (!reply) {
    const char* stage = reply.error().sent ? " parse failed: " : " request failed: ";
    out = std::unexpected(method + stage + reply.error().text);
    co_return out;
  }
  out = std::move(reply->body);
  co_return out;
}

boost::asio::awaitable<ChannelResult<TgUser>> TelegramApi::get_me() const {
  ChannelResult<TgUser> out = std::unexpected(ChannelError::platform_api("getMe returned no result"));
  std::expected<std::string, std::string> body;
  std::string method = "getMe";
  std::string verb = "GET";
  std::string blank0;
  std::string blank1;
  body = co_await call(std::move(method), std::move(verb), std::move(blank0), std::move(blank1));
  if (!body) {
    out = std::unexpected(ChannelError::platform_api(body.error()));
    co_return out;
  }
  auto answer = record::read_text<TgUserResponse>(*body);
  if (!answer) {
    out = std::unexpected(ChannelError::platform_api("getMe parse failed: " + answer.error().message));
  } else if (!answer->ok) {
    out = std::unexpected(
        ChannelError::connection_failed("Telegram getMe failed: " + answer->description.value_or("")));
  } else if (answer->result) {
    out = std::move(*answer->result);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<TgMessage>> TelegramApi::send_message(SendMessageRequest request) const {
  telegram_logger()->debug("Sending Telegram message chat_id={}", request.chat_id);
  ChannelResult<TgMessage> out = std::unexpected(ChannelError::send_failed("sendMessage returned no result"));
  std::expected<std::string, std::string> body;
  std::string method = "sendMessage";
  std::string verb = "POST";
  std::string text = record::write_text(request);
  std::string blank0;
  body = co_await call(std::move(method), std::move(verb), std::move(blank0), std::move(text));
  if (!body) {
    out = std::unexpected(ChannelError::send_failed(body.error()));
    co_return out;
  }
  auto answer = record::read_text<TgMessageResponse>(*body);
  if (!answer) {
    out = std::unexpected(ChannelError::send_failed("sendMessage parse failed: " + answer.error().message));
  } else if (!answer->ok) {
    out = std::unexpected(refusal("sendMessage failed: " + answer->description.value_or(""), *body));
  } else if (answer->result) {
    out = std::move(*answer->result);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> TelegramApi::edit_message_text(
    EditMessageTextRequest request) const {
  telegram_logger()->debug("Editing Telegram message chat_id={} message_id={}", request.chat_id,
                           request.message_id);
  ChannelResult<void> out;
  std::expected<std::string, std::string> body;
  std::string method = "editMessageText";
  std::string verb = "POST";
  std::string text = record::write_text(request);
  std::string blank0;
  body = co_await call(std::move(method), std::move(verb), std::move(blank0), std::move(text));
  if (!body) {
    out = std::unexpected(ChannelError::send_failed(body.error()));
    co_return out;
  }
  auto answer = record::read_text<TgMessageResponse>(*body);
  if (!answer) {
    out =
        std::unexpected(ChannelError::send_failed("editMessageText parse failed: " + answer.error().message));
  } else if (!answer->ok && !says_not_modified(answer->description)) {
    out = std::unexpected(refusal("editMessageText failed: " + answer->description.value_or(""), *body));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::vector<TgUpdate>>> TelegramApi::get_updates(
    std::optional<std::int64_t> offset, std::uint32_t timeout) const {
  std::string query = "?timeout=" + std::to_string(timeout);
  if (offset) query += "&offset=" + std::to_string(*offset);
  ChannelResult<std::vector<TgUpdate>> out;
  std::expected<std::string, std::string> body;
  std::string method = "getUpdates";
  std::string verb = "GET";
  std::string blank0;
  body = co_await call(std::move(method), std::move(verb), std::move(query), std::move(blank0));
  if (!body) {
    out = std::unexpected(ChannelError::platform_api(body.error()));
    co_return out;
  }
  auto answer = record::read_text<TgUpdatesEnvelope>(*body);
  if (!answer) {
    out = std::unexpected(ChannelError::platform_api("getUpdates parse failed: " + answer.error().message));
  } else if (!answer->ok) {
    const std::string description = answer->description.value_or("");
    telegram_logger()->warn("Telegram getUpdates error: {}", description);
    out = std::unexpected(ChannelError::platform_api("getUpdates failed: " + description));
  } else if (!answer->result || answer->result->is_null()) {
    out = std::vector<TgUpdate>{};
  } else if (auto updates = read_update_batch(*answer->result)) {
    out = std::move(*updates);
  } else {
    out = std::unexpected(ChannelError::platform_api("getUpdates parse failed: result is not an array"));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> TelegramApi::answer_callback_query(
    std::string callback_query_id) const {
  AnswerCallbackQueryRequest request;
  request.callback_query_id = std::move(callback_query_id);
  ChannelResult<void> out;
  std::expected<std::string, std::string> body;
  std::string method = "answerCallbackQuery";
  std::string verb = "POST";
  std::string text = record::write_text(request);
  std::string blank0;
  body = co_await call(std::move(method), std::move(verb), std::move(blank0), std::move(text));
  if (!body) {
    out = std::unexpected(ChannelError::platform_api(body.error()));
    co_return out;
  }
  auto answer = record::read_text<TgBoolResponse>(*body);
  if (!answer) {
    out = std::unexpected(
        ChannelError::platform_api("answerCallbackQuery parse failed: " + answer.error().message));
  } else if (!answer->ok) {
    telegram_logger()->warn("answerCallbackQuery error: {}", answer->description.value_or(""));
  }
  co_return out;
}

}  // namespace mirbex::channel::plugins::telegram
