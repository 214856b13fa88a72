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

// What an answer that is no success says beyond its text, read from its
// envelope's "error_code" (else its HTTP status): the retry time of a rate
// limit ("parameters.retry_after", seconds) or of a server error, a refused
// bot token (401: no later call passes with it), and whether the HTML of the
// text was refused.
ChannelError refusal(ChannelError error, int status, const std::string& body) {
  std::int64_t code = status;
  std::optional<std::int64_t> retry_after;
  std::string description;
  auto parsed = common::json::parse(body);
  if (parsed && parsed->is_object()) {
    const Json& doc = *parsed;
    if (auto c = doc.find("error_code"); c != doc.end() && c->is_number_integer())
      code = c->get<std::int64_t>();
    if (auto params = doc.find("parameters"); params != doc.end() && params->is_object()) {
      if (auto after = params->find("retry_after"); after != params->end() && after->is_number_integer())
        retry_after = std::max<std::int64_t>(0, after->get<std::int64_t>());
    }
    if (auto d = doc.find("description"); d != doc.end() && d->is_string())
      description = d->get<std::string>();
  }
  if (code == 429 || status == 429)
    return std::move(error).with_retry_after(std::chrono::seconds(retry_after.value_or(1)));
  if (code >= 500 || status >= 500) return std::move(error).with_retry_after(kServerFaultWait);
  if (code == 401 || status == 401) return std::move(error).with_credential_refused();
  if (description.find("can't parse entities") != std::string::npos)
    return std::move(error).with_markup_refused();
  return error;
}

bool success_status(int status) { return status >= 200 && status < 300; }

// An edit that would change nothing is refused as "message is not modified":
// the message already shows what was asked.
bool says_not_modified(const std::optional<std::string>& description) {
  return description && description->find("message is not modified") != std::string::npos;
}

bool logs_updates_refusal(const std::optional<std::string>& description) {
  telegram_logger()->warn("Telegram getUpdates error: {}", description.value_or(""));
  return false;
}

// A refused answer to a button press changes nothing for the chat.
bool logs_answer_refusal(const std::optional<std::string>& description) {
  telegram_logger()->warn("answerCallbackQuery error: {}", description.value_or(""));
  return true;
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
// parse failed: <why>" when a success's body could not be read whole or as
// the envelope, "<method> failed: <description>" for a refusal and
// "<method> failed: HTTP <status>" for an error status without a readable
// envelope (a gateway's HTML page).
template <class Envelope>
boost::asio::awaitable<ChannelResult<Envelope>> TelegramApi::call(Method method, std::string query,
                                                                  std::string body) const {
  const std::string name(method.name);
  http::ClientRequest request;
  request.method = std::string(method.verb);
  request.url = base_ + "/" + name + query;
  if (!body.empty()) {
    request.headers.add("content-type", "application/json");
    request.body = std::move(body);
  }
  const PlatformCallLimits limits{.timeout = kRequestLimit,
                                  .body_limit = name == "getUpdates" ? kUpdatesBodyLimit : kBodyLimit};
  ChannelResult<Envelope> out = std::unexpected(ChannelError(method.kind, name + " returned no answer"));
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(http_, std::move(request), limits);
  if (!reply) {
    const PlatformCallError& failed = reply.error();
    const std::string text = name + (failed.sent ? " parse failed: " : " request failed: ") + failed.text;
    // A body cut short after an error status is that status's failure.
    ChannelError error = failed.sent && !success_status(failed.status)
                             ? refusal(ChannelError(method.kind, text), failed.status, std::string())
                             : ChannelError(method.kind, text);
    // No answer (a closed connection, the time limit): Telegram may be out
    // for a while, and the same call may pass later.
    out = std::unexpected(marked_unanswered(std::move(error), failed));
    co_return out;
  }
  auto answer = record::read_text<Envelope>(reply->body);
  if (!answer) {
    if (success_status(reply->status)) {
      out = std::unexpected(ChannelError(method.kind, name + " parse failed: " + answer.error().message));
    } else {
      const std::string text = name + " failed: HTTP " + std::to_string(reply->status);
      out = std::unexpected(refusal(ChannelError(method.kind, text), reply->status, reply->body));
    }
  } else if (answer->ok && success_status(reply->status)) {
    out = std::move(*answer);
  } else if (!answer->ok && method.settles && method.settles(answer->description)) {
    out = std::move(*answer);
  } else {
    const std::string prefix =
        method.refused_text.empty() ? name + " failed: " : std::string(method.refused_text);
    const std::string why =
        answer->ok ? "HTTP " + std::to_string(reply->status) : answer->description.value_or("");
    out =
        std::unexpected(refusal(ChannelError(method.refused_kind, prefix + why), reply->status, reply->body));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<TgUser>> TelegramApi::get_me() const {
  static constexpr Method kGetMe{.name = "getMe",
                                 .verb = "GET",
                                 .kind = ChannelError::Kind::PlatformApi,
                                 .refused_text = "Telegram getMe failed: ",
                                 .refused_kind = ChannelError::Kind::ConnectionFailed};
  ChannelResult<TgUser> out = std::unexpected(ChannelError::platform_api("getMe returned no result"));
  ChannelResult<TgUserResponse> answer;
  std::string query;
  std::string body;
  answer = co_await call<TgUserResponse>(kGetMe, std::move(query), std::move(body));
  if (!answer) {
    out = std::unexpected(std::move(answer.error()));
  } else if (answer->result) {
    out = std::move(*answer->result);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<TgMessage>> TelegramApi::send_message(SendMessageRequest request) const {
  static constexpr Method kSend{
      .name = "sendMessage", .verb = "POST", .kind = ChannelError::Kind::SendFailed};
  telegram_logger()->debug("Sending Telegram message chat_id={}", request.chat_id);
  ChannelResult<TgMessage> out = std::unexpected(ChannelError::send_failed("sendMessage returned no result"));
  ChannelResult<TgMessageResponse> answer;
  std::string query;
  std::string body = record::write_text(request);
  answer = co_await call<TgMessageResponse>(kSend, std::move(query), std::move(body));
  if (!answer) {
    out = std::unexpected(std::move(answer.error()));
  } else if (answer->result) {
    out = std::move(*answer->result);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> TelegramApi::edit_message_text(
    EditMessageTextRequest request) const {
  static constexpr Method kEdit{.name = "editMessageText",
                                .verb = "POST",
                                .kind = ChannelError::Kind::SendFailed,
                                .settles = says_not_modified};
  telegram_logger()->debug("Editing Telegram message chat_id={} message_id={}", request.chat_id,
                           request.message_id);
  ChannelResult<void> out;
  ChannelResult<TgMessageResponse> answer;
  std::string query;
  std::string body = record::write_text(request);
  answer = co_await call<TgMessageResponse>(kEdit, std::move(query), std::move(body));
  if (!answer) out = std::unexpected(std::move(answer.error()));
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::vector<TgUpdate>>> TelegramApi::get_updates(
    std::optional<std::int64_t> offset, std::uint32_t timeout) const {
  static constexpr Method kUpdates{.name = "getUpdates",
                                   .verb = "GET",
                                   .kind = ChannelError::Kind::PlatformApi,
                                   .settles = logs_updates_refusal};
  std::string query = "?timeout=" + std::to_string(timeout);
  if (offset) query += "&offset=" + std::to_string(*offset);
  ChannelResult<std::vector<TgUpdate>> out;
  ChannelResult<TgUpdatesEnvelope> answer;
  std::string body;
  answer = co_await call<TgUpdatesEnvelope>(kUpdates, std::move(query), std::move(body));
  if (!answer) {
    out = std::unexpected(std::move(answer.error()));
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
  static constexpr Method kAnswer{.name = "answerCallbackQuery",
                                  .verb = "POST",
                                  .kind = ChannelError::Kind::PlatformApi,
                                  .settles = logs_answer_refusal};
  AnswerCallbackQueryRequest request;
  request.callback_query_id = std::move(callback_query_id);
  ChannelResult<void> out;
  ChannelResult<TgBoolResponse> answer;
  std::string query;
  std::string body = record::write_text(request);
  answer = co_await call<TgBoolResponse>(kAnswer, std::move(query), std::move(body));
  if (!answer) out = std::unexpected(std::move(answer.error()));
  co_return out;
}

}  // namespace mirbex::channel::plugins::telegram
