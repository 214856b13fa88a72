// Lark event intake: message events, bot-menu clicks and card button presses
// become unified messages (and tool confirmations). An event delivered again
// carries what intake's journal knows it by: a message its message id, a
// menu click its event id and a card press its frame's message id.

#include <fmt/format.h>

#include <charconv>

#include "lark_log.hpp"
#include "plugins/lark/plugin.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::channel::plugins::lark {

namespace {

// How a text member reads when it is missing or null.
enum class LarkText { Required, Default, DefaultNull, Optional };

// Reads `key` of `obj` by `mode`; false (with `error`) when the record must
// not read.
bool lark_text(const Json& obj, const char* key, LarkText mode, std::optional<std::string>& out,
               std::string& error) {
  const auto found = obj.find(key);
  if (found == obj.end() ||
      (found->is_null() && (mode == LarkText::DefaultNull || mode == LarkText::Optional))) {
    if (found == obj.end() && mode == LarkText::Required) {
      error = fmt::format("missing field `{}`", key);
      return false;
    }
    if (mode == LarkText::Optional)
      out.reset();
    else
      out = std::string();
    return true;
  }
  if (!found->is_string()) {
    error = fmt::format("invalid type for field `{}`: expected a string", key);
    return false;
  }
  out = found->get<std::string>();
  return true;
}

bool lark_object(const Json& obj, const char* key, const Json*& out, std::string& error) {
  const auto found = obj.find(key);
  if (found == obj.end()) {
    error = fmt::format("missing field `{}`", key);
    return false;
  }
  if (!found->is_object()) {
    error = fmt::format("invalid type for field `{}`: expected an object", key);
    return false;
  }
  out = &*found;
  return true;
}

// The three ids of a sender, mention or operator; null reads as empty where
// `null_ok`.
bool lark_ids(const Json& obj, bool null_ok, std::string& open_id, std::string& error) {
  std::optional<std::string> v;
  const auto mode = null_ok ? LarkText::DefaultNull : LarkText::Default;
  if (!lark_text(obj, "open_id", mode, v, error)) return false;
  open_id = *v;
  if (!lark_text(obj, "user_id", mode, v, error)) return false;
  return lark_text(obj, "union_id", mode, v, error);
}

std::int64_t lark_now_seconds() { return static_cast<std::int64_t>(chrono_now()); }

// Milliseconds as a signed decimal ("+"/"-", digits, no overflow) to whole
// seconds toward zero; none otherwise.
std::optional<std::int64_t> lark_create_seconds(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text == "-" || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value / 1000;
}

std::uint64_t lark_clamp_seconds(std::int64_t seconds) {
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

UnifiedUser lark_user(const std::string& open_id) {
  UnifiedUser user;
  user.id = open_id;
  user.display_name = open_id;
  return user;
}

boost::asio::awaitable<void> lark_message_event(Json body, IncomingSender tx) {
  std::string error;
  const Json* sender = nullptr;
  const Json* message = nullptr;
  const Json* sender_id = nullptr;
  std::string open_id;
  std::optional<std::string> v;
  std::optional<std::string> message_id, chat_id, message_type, content, parent_id, create_time;
  std::optional<std::vector<Mention>> mentions;
  bool ok = body.is_object() && lark_object(body, "sender", sender, error) &&
            lark_object(body, "message", message, error) &&
            lark_object(*sender, "sender_id", sender_id, error) &&
            lark_ids(*sender_id, true, open_id, error) &&
            lark_text(*sender, "sender_type", LarkText::Default, v, error) &&
            lark_text(*sender, "tenant_key", LarkText::Default, v, error) &&
            lark_text(*message, "message_id", LarkText::DefaultNull, message_id, error) &&
            lark_text(*message, "chat_id", LarkText::DefaultNull, chat_id, error) &&
            lark_text(*message, "chat_type", LarkText::DefaultNull, v, error) &&
            lark_text(*message, "message_type", LarkText::DefaultNull, message_type, error) &&
            lark_text(*message, "content", LarkText::DefaultNull, content, error) &&
            lark_text(*message, "parent_id", LarkText::Optional, parent_id, error) &&
            lark_text(*message, "root_id", LarkText::Optional, v, error) &&
            lark_text(*message, "create_time", LarkText::Optional, create_time, error);
  if (!body.is_object() && error.empty()) error = "invalid type: expected an object";
  if (ok) {
    const auto found = message->find("mentions");
    if (found != message->end() && !found->is_null()) {
      if (!found->is_array()) {
        ok = false;
        error = "invalid type for field `mentions`: expected a list";
      } else {
        mentions.emplace();
        for (const auto& item : *found) {
          const Json* id = nullptr;
          std::optional<std::string> key;
          std::string mention_open_id;
          if (!item.is_object() || !lark_text(item, "key", LarkText::Required, key, error) ||
              !lark_object(item, "id", id, error) || !lark_ids(*id, false, mention_open_id, error) ||
              !lark_text(item, "name", LarkText::Required, v, error)) {
            if (error.empty()) error = "invalid type for a mention: expected an object";
            ok = false;
            break;
          }
          mentions->push_back(Mention{*key});
        }
      }
    }
  }
  if (!ok) {
    std::string raw;
    common::json::write(raw, body);
    lark_plugin_logger()->warn("Failed to parse Lark message event error={} raw_len={}", error, raw.size());
    co_return;
  }
  auto [text, type, attachments] = extract_message_content(*message_type, *content, mentions);
  UnifiedIncomingMessage out;
  out.id = *message_id;
  out.chat_id = *chat_id;
  out.user = lark_user(open_id);
  out.content.text = std::move(text);
  out.content.content_type = type;
  out.content.attachments = std::move(attachments);
  out.reply_to_message_id = parent_id;
  std::optional<std::int64_t> seconds;
  if (create_time) seconds = lark_create_seconds(*create_time);
  out.timestamp = lark_clamp_seconds(seconds.value_or(lark_now_seconds()));
  out.platform = PluginType::Lark;
  bool sent = false;
  sent = co_await tx.send(std::move(out));
  (void)sent;
}

// `event_id`: the event's id, which a redelivery of the click repeats.
boost::asio::awaitable<void> lark_menu_event(Json body, std::string event_id, IncomingSender tx) {
  std::string error;
  const Json* op = nullptr;
  const Json* op_id = nullptr;
  std::string open_id;
  std::optional<std::string> key, v;
  const bool ok = body.is_object() && lark_object(body, "operator", op, error) &&
                  lark_object(*op, "operator_id", op_id, error) && lark_ids(*op_id, false, open_id, error) &&
                  lark_text(body, "event_key", LarkText::Required, key, error) &&
                  lark_text(body, "timestamp", LarkText::Optional, v, error);
  if (!ok) {
    if (error.empty()) error = "invalid type: expected an object";
    lark_plugin_logger()->warn("Failed to parse Lark bot menu event error={}", error);
    co_return;
  }
  const auto now = lark_now_seconds();
  UnifiedIncomingMessage out;
  out.id = fmt::format("menu_{}", now);
  out.chat_id = open_id;
  out.user = lark_user(open_id);
  out.content.text = "/" + *key;
  out.content.content_type = MessageContentType::Command;
  out.timestamp = lark_clamp_seconds(now);
  out.platform = PluginType::Lark;
  // Its id is made here: the event's id (none: an empty one) is what a
  // redelivery is known by.
  out.delivery_id = std::move(event_id);
  bool sent = false;
  sent = co_await tx.send(std::move(out));
  (void)sent;
}

// `frame_id`: the message id of the frame that carried the press, which a
// redelivery of the frame repeats.
boost::asio::awaitable<void> lark_card_action(Json payload, std::string frame_id, IncomingSender tx,
                                              ConfirmSender confirm_tx) {
  std::string error;
  const Json* op = nullptr;
  const Json* action = nullptr;
  std::optional<std::string> open_id, v, message_id, chat_id;
  bool ok = payload.is_object() && lark_object(payload, "operator", op, error) &&
            lark_text(*op, "open_id", LarkText::Required, open_id, error) &&
            lark_text(*op, "user_id", LarkText::Optional, v, error) &&
            lark_object(payload, "action", action, error) &&
            lark_text(*action, "tag", LarkText::Required, v, error) &&
            lark_text(payload, "token", LarkText::Optional, v, error) &&
            lark_text(payload, "open_message_id", LarkText::Optional, message_id, error) &&
            lark_text(payload, "open_chat_id", LarkText::Optional, chat_id, error);
  if (!ok) {
    if (error.empty()) error = "invalid type: expected an object";
    lark_plugin_logger()->warn("Failed to parse Lark card action error={}", error);
    co_return;
  }
  std::string value_text;
  if (const auto value = action->find("value"); value != action->end() && value->is_object()) {
    if (const auto a = value->find("action"); a != value->end() && a->is_string())
      value_text = a->get<std::string>();
  }
  const auto parsed = parse_lark_callback(value_text);
  if (parsed && parsed->action == "system.confirm" && parsed->params) {
    const auto& params = *parsed->params;
    const auto call = params.find("callId");
    const auto chosen = params.find("value");
    std::string call_id = call == params.end() ? std::string() : call->second;
    if (!call_id.empty()) {
      ConfirmPair pair{std::move(call_id), chosen == params.end() ? std::string() : chosen->second};
      bool sent = false;
      sent = co_await confirm_tx.send(std::move(pair));
      (void)sent;
    }
  }
  const auto now = lark_now_seconds();
  UnifiedIncomingMessage out;
  out.id = fmt::format("card_{}", now);
  out.chat_id = chat_id.value_or("");
  out.user = lark_user(*open_id);
  out.content.text = value_text;
  out.content.content_type = MessageContentType::Callback;
  if (parsed) {
    UnifiedAction act;
    act.action = parsed->action;
    act.context.user_id = *open_id;
    act.context.chat_id = out.chat_id;
    act.context.message_id = message_id;
    act.params = parsed->params;
    act.category = parsed->category;
    out.action = std::move(act);
  }
  out.timestamp = lark_clamp_seconds(now);
  out.platform = PluginType::Lark;
  if (!frame_id.empty()) out.delivery_id = std::move(frame_id);
  bool sent = false;
  sent = co_await tx.send(std::move(out));
  (void)sent;
}

}  // namespace

boost::asio::awaitable<void> handle_ws_text(std::string payload, std::string frame_type, std::string frame_id,
                                            IncomingSender message_tx, ConfirmSender confirm_tx) {
  if (frame_type == "card") {
    auto parsed = common::json::parse(payload);
    if (!parsed) {
      lark_plugin_logger()->warn("Failed to parse Lark card action JSON error={}", parsed.error());
      co_return;
    }
    co_await lark_card_action(std::move(*parsed), std::move(frame_id), std::move(message_tx),
                              std::move(confirm_tx));
    co_return;
  }
  if (frame_type != "event") {
    lark_plugin_logger()->debug("Lark unhandled payload type frame_type={}", frame_type);
    co_return;
  }
  auto parsed = common::json::parse(payload);
  if (!parsed) {
    lark_plugin_logger()->warn("Failed to parse Lark event JSON error={}", parsed.error());
    co_return;
  }
  Json& envelope = *parsed;
  std::string event_type;
  std::string event_id;
  if (envelope.is_object()) {
    if (const auto header = envelope.find("header"); header != envelope.end() && header->is_object()) {
      if (const auto id = header->find("event_id"); id != header->end() && id->is_string())
        event_id = id->get<std::string>();
      if (const auto type = header->find("event_type"); type != header->end() && type->is_string())
        event_type = type->get<std::string>();
    }
  }
  if (event_type != "im.message.receive_v1" && event_type != "application.bot.menu_v6") {
    lark_plugin_logger()->debug("Lark unhandled event type event_type={}", event_type);
    co_return;
  }
  if (!envelope.is_object() || !envelope.contains("event")) co_return;
  Json body = envelope["event"];
  if (event_type == "im.message.receive_v1")
    co_await lark_message_event(std::move(body), std::move(message_tx));
  else
    co_await lark_menu_event(std::move(body), std::move(event_id), std::move(message_tx));
}

}  // namespace mirbex::channel::plugins::lark
