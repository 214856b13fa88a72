// DingTalk inbound callbacks: bot messages and card button presses become
// unified messages (and tool confirmations); every EVENT and CALLBACK frame
// gets its acknowledgement, a system ping its echo.

#include <fmt/format.h>

#include "dingtalk_log.hpp"
#include "plugins/dingtalk/plugin.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::plugins::dingtalk {

namespace {

// Unpacks a stream frame in two stages: handle_stream_frame reads the outer envelope and picks a
// route by frame type and topic, then the data string inside it is parsed again into the callback
// records declared here. The two handlers turn such a record into a UnifiedIncomingMessage and
// wait for its hand-over to the message channel, so the acknowledgement of a CALLBACK frame is
// built after that wait. A payload that cannot be parsed is logged and dropped inside the handler,
// not reported to the caller. The functions share no mutable state; the frame's message id is
// passed along to tie a message to its delivery.
struct DtTextPayload {
  std::optional<std::string> content;
};
MIRBEX_RECORD_DECL(DtTextPayload);
MIRBEX_RECORD(DtTextPayload, MIRBEX_FIELD(content).optional());

struct DtAtUser {
  std::optional<std::string> dingtalk_id;
  std::optional<std::string> staff_id;
};
MIRBEX_RECORD_DECL(DtAtUser);
MIRBEX_RECORD(DtAtUser, field("dingtalkId", &Self::dingtalk_id).optional(),
              field("staffId", &Self::staff_id).optional());

// Each field is optional, so a payload with gaps can still be read and handle_bot_message decides
// what a gap means: no msgtype is handled as text, no create_at as the current time, and no usable
// sender drops the message.
struct BotMessageCallback {
  std::optional<std::string> conversation_id;
  std::optional<std::string> msg_id;
  std::optional<std::string> msgtype;
  std::optional<DtTextPayload> text;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_nick;
  std::optional<std::string> sender_staff_id;
  std::optional<std::string> session_webhook;
  std::optional<std::int64_t> session_webhook_expired_time;
  std::optional<std::string> conversation_type;
  std::optional<bool> is_in_at_list;
  std::optional<std::vector<DtAtUser>> at_users;
  // In milliseconds; handle_bot_message divides it by 1000.
  std::optional<std::int64_t> create_at;
  std::optional<std::string> robot_code;
};
MIRBEX_RECORD_DECL(BotMessageCallback);
MIRBEX_RECORD(BotMessageCallback, field("conversationId", &Self::conversation_id).optional(),
              field("msgId", &Self::msg_id).optional(), MIRBEX_FIELD(msgtype).optional(),
              MIRBEX_FIELD(text).optional(), field("senderId", &Self::sender_id).optional(),
              field("senderNick", &Self::sender_nick).optional(),
              field("senderStaffId", &Self::sender_staff_id).optional(),
              field("sessionWebhook", &Self::session_webhook).optional(),
              field("sessionWebhookExpiredTime", &Self::session_webhook_expired_time).optional(),
              field("conversationType", &Self::conversation_type).optional(),
              field("isInAtList", &Self::is_in_at_list).optional(),
              field("atUsers", &Self::at_users).optional(), field("createAt", &Self::create_at).optional(),
              field("robotCode", &Self::robot_code).optional());

struct CardPrivateData {
  std::optional<std::vector<std::string>> action_ids;
  std::optional<Json> params;
};
MIRBEX_RECORD_DECL(CardPrivateData);
MIRBEX_RECORD(CardPrivateData, field("actionIds", &Self::action_ids).optional(),
              MIRBEX_FIELD(params).optional());

struct CardActionCallback {
  std::optional<CardPrivateData> card_private_data;
  std::optional<std::string> user_id;
  std::optional<std::string> open_conversation_id;
  // JSON held in a string: handle_card_action parses it once more to reach its "action" member.
  std::optional<std::string> content;
};
MIRBEX_RECORD_DECL(CardActionCallback);
MIRBEX_RECORD(CardActionCallback, field("cardPrivateData", &Self::card_private_data).optional(),
              field("userId", &Self::user_id).optional(),
              field("openConversationId", &Self::open_conversation_id).optional(),
              MIRBEX_FIELD(content).optional());

std::uint64_t dt_now_seconds() { return chrono_now(); }

// Only the text kind carries the sender's own words. The media kinds yield a fixed placeholder, so
// what goes on to the receiver is the kind of attachment and not the attachment.
UnifiedMessageContent extract_message_content(const std::string& kind, const BotMessageCallback& cb) {
  UnifiedMessageContent out;
  if (kind == "text") {
    out.text = cb.text && cb.text->content ? *cb.text->content : std::string();
    // A slash as the very first character makes a command: "/help" is a Command, " /help" with a
    // leading space is Text. The emptiness test has to come first, because front() on an empty
    // string is undefined.
    out.content_type =
        !out.text.empty() && out.text.front() == '/' ? MessageContentType::Command : MessageContentType::Text;
  } else if (kind == "picture") {
    out.text = "[Picture]";
    out.content_type = MessageContentType::Image;
  } else if (kind == "file") {
    out.text = "[File]";
    out.content_type = MessageContentType::File;
  } else if (kind == "audio") {
    out.text = "[Audio]";
    out.content_type = MessageContentType::Audio;
  } else if (kind == "video") {
    out.text = "[Video]";
    out.content_type = MessageContentType::Video;
  } else {
    // content_type keeps its default here; the kind is named in the text instead, so "xyz" gives
    // "[Unsupported message type: xyz]".
    out.text = fmt::format("[Unsupported message type: {}]", kind);
  }
  return out;
}

// `frame_id`: the message id of the frame that carried it, which a
// redelivery of the frame repeats (what intake knows a message without a
// message id of its own by).
boost::asio::awaitable<void> handle_bot_message(std::string payload, std::string frame_id,
                                                IncomingSender tx) {
  // Leaving early here does not hold back the acknowledgement: handle_stream_frame builds it
  // whatever this coroutine made of the payload.
  auto read = common::record::read_text<BotMessageCallback>(payload);
  if (!read) {
    dingtalk_plugin_logger()->warn("Failed to parse DingTalk bot message error={} raw_len={}",
                                   read.error().message, payload.size());
    co_return;
  }
  const auto& cb = *read;
  dingtalk_plugin_logger()->debug("DingTalk bot message received msg_id={} sender={} msgtype={}",
                                  cb.msg_id.value_or(""), cb.sender_nick.value_or(""),
                                  cb.msgtype.value_or(""));
  // A message without a sender cannot be told from another sender's: never
  // handled as one shared user.
  std::optional<std::string> sender = cb.sender_staff_id ? cb.sender_staff_id : cb.sender_id;
  // The staff id is preferred to the sender id. The chosen one is checked for being empty as well
  // as absent, because it becomes the user id and, in a one-to-one chat, the chat id too.
  if (!sender || sender->empty()) {
    dingtalk_plugin_logger()->warn("DingTalk bot message without a sender id dropped msg_id={}",
                                   cb.msg_id.value_or(""));
    co_return;
  }
  UnifiedIncomingMessage out;
  out.id = cb.msg_id.value_or("");
  // Type "2" is handled as a group, any other or absent type as a one-to-one chat: conversation
  // "cidA" gives "group:cidA", sender "u1" gives "user:u1". The sending side in DingtalkPlugin
  // tests and strips the same prefixes, so both must change together.
  out.chat_id = cb.conversation_type == std::optional<std::string>("2")
                    ? "group:" + cb.conversation_id.value_or("")
                    : "user:" + *sender;
  out.user.id = *sender;
  out.user.display_name = cb.sender_nick.value_or("");
  out.content = extract_message_content(cb.msgtype.value_or("text"), cb);
  const std::int64_t seconds =
      cb.create_at ? *cb.create_at / 1000 : static_cast<std::int64_t>(dt_now_seconds());
  // A negative value would wrap to a huge number in the unsigned field, so it is raised to 0. A
  // create_at of 1700000000123 gives 1700000000, one of -5000 gives -5 and then 0.
  out.timestamp = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  out.platform = PluginType::Dingtalk;
  // A message with its own id leaves delivery_id unset, so the frame id does not compete with it.
  if (out.id.empty() && !frame_id.empty()) out.delivery_id = std::move(frame_id);
  bool sent = false;
  sent = co_await tx.send(std::move(out));
  (void)sent;
}

// `frame_id`: the message id of the frame that carried the press, which a
// delivery of the same frame again repeats.
boost::asio::awaitable<void> handle_card_action(std::string payload, std::string frame_id, IncomingSender tx,
                                                ConfirmSender confirm_tx) {
  auto read = common::record::read_text<CardActionCallback>(payload);
  if (!read) {
    dingtalk_plugin_logger()->warn("Failed to parse DingTalk card action error={}", read.error().message);
    co_return;
  }
  const auto& cb = *read;
  const std::string user_id = cb.user_id.value_or("");
  dingtalk_plugin_logger()->debug("DingTalk card action received user_id={}", user_id);
  // Stays empty when the content is absent, is not a JSON object or has no string "action". The
  // press is still sent on in that case, as a Callback message with empty text.
  std::string action_text;
  if (cb.content) {
    auto doc = common::json::parse(*cb.content);
    if (doc && doc->is_object()) {
      if (auto a = doc->find("action"); a != doc->end() && a->is_string())
        action_text = a->get<std::string>();
    }
  }
  const auto parsed = parse_dingtalk_callback(action_text);
  // A confirmation does not end the handling: the pair goes to confirm_tx first, then the same
  // press continues below as an ordinary message, so one press can reach both channels. Without a
  // non-empty "callId" there is nothing to confirm and only the message is sent.
  if (parsed && parsed->action == "system.confirm" && parsed->params) {
    const auto call = parsed->params->find("callId");
    if (call != parsed->params->end() && !call->second.empty()) {
      const auto value = parsed->params->find("value");
      // A missing "value" does not cancel the confirmation; "callId" "c1" alone gives the pair
      // ("c1", "").
      ConfirmPair pair{call->second, value == parsed->params->end() ? std::string() : value->second};
      bool sent = false;
      sent = co_await confirm_tx.send(std::move(pair));
      (void)sent;
    }
  }
  UnifiedIncomingMessage out;
  // Made from the clock, so the same press delivered again can get another id. The delivery_id set
  // below comes from the frame and stays the same across such repeats.
  out.id = fmt::format("card_{}", dt_now_seconds());
  out.chat_id = cb.open_conversation_id && !cb.open_conversation_id->empty()
                    ? "group:" + *cb.open_conversation_id
                    : "user:" + user_id;
  out.user.id = user_id;
  out.user.display_name = user_id;
  out.content.text = action_text;
  out.content.content_type = MessageContentType::Callback;
  // Without a parsed action out.action stays unset and the raw text still travels in content.text.
  // The context copies out.chat_id, so this block has to come after the chat id is set.
  if (parsed) {
    UnifiedAction act;
    act.action = parsed->action;
    act.params = parsed->params;
    act.context.user_id = user_id;
    act.context.chat_id = out.chat_id;
    act.category = parsed->category;
    out.action = std::move(act);
  }
  out.timestamp = dt_now_seconds();
  out.platform = PluginType::Dingtalk;
  if (!frame_id.empty()) out.delivery_id = std::move(frame_id);
  bool sent = false;
  sent = co_await tx.send(std::move(out));
  (void)sent;
}

}  // namespace

// Text that parses as JSON is settled by headers.messageId alone; the text scan is not tried after
// it, so a "messageId" elsewhere in a whole frame is not mistaken for the frame's id. On both ways
// an empty id counts as none.
std::optional<std::string> dt_frame_message_id(std::string_view text) {
  if (auto parsed = common::json::parse(text)) {
    if (!parsed->is_object()) return std::nullopt;
    const auto headers = parsed->find("headers");
    if (headers == parsed->end() || !headers->is_object()) return std::nullopt;
    const auto id = headers->find("messageId");
    if (id == headers->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return std::nullopt;
    return id->get<std::string>();
  }
  // Not whole: the first "messageId": "<plain text>" in it.
  constexpr std::string_view kKey = "\"messageId\"";
  // The quotes are part of the key, so a longer name ending in messageId does not match. Nor does
  // one inside the escaped data string, where a backslash stands before the closing quote. Only
  // the first match is tried.
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kKey.size();
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip_space();
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  // Stops at the closing quote, a backslash or a control character. An id with an escape would
  // need decoding, so it is refused below and not returned raw. The cast keeps bytes from 0x80 up,
  // negative where char is signed, from counting as control characters.
  while (i < text.size() && text[i] != '"' && text[i] != '\\' && static_cast<unsigned char>(text[i]) >= 0x20)
    ++i;
  // A frame cut inside the id runs to the end of the text without a closing quote, so "ab1 yields
  // none and not a partial id that would acknowledge the wrong message.
  if (i >= text.size() || text[i] != '"' || i == start) return std::nullopt;
  return std::string(text.substr(start, i - start));
}

// The parameters are taken by value so that the coroutine owns them while it is suspended. An
// empty result means nothing is sent back: system frames other than a ping, unknown frame types,
// and unreadable frames without a readable id.
boost::asio::awaitable<std::optional<StreamAck>> handle_stream_frame(std::string text,
                                                                     IncomingSender message_tx,
                                                                     ConfirmSender confirm_tx) {
  auto read = common::record::read_text<StreamFrame>(text);
  if (!read) {
    // Acknowledged where its id can be read, so the platform does not
    // deliver it again and again; nothing else of it is used.
    std::optional<std::string> id = dt_frame_message_id(text);
    dingtalk_plugin_logger()->warn("Failed to parse DingTalk stream frame, skipped error={} acknowledged={}",
                                   read.error().message, id.has_value());
    if (id) co_return build_ack(std::move(*id));
    co_return std::nullopt;
  }
  StreamFrame& frame = *read;
  // Absent headers become empty strings, and an empty topic matches none of the routes below.
  const std::string message_id = frame.headers ? frame.headers->message_id.value_or("") : std::string();
  const std::string topic = frame.headers ? frame.headers->topic.value_or("") : std::string();
  std::optional<StreamAck> ack;
  if (frame.type == "SYSTEM") {
    if (topic == "ping") {
      dingtalk_plugin_logger()->debug("DingTalk system ping received, sending pong");
      StreamAck pong = build_ack(message_id);
      // The pong returns the ping's own data, or "{}" when the ping has none.
      pong.data = frame.data.value_or("{}");
      ack = std::move(pong);
    } else if (frame.data) {
      if (auto event = common::record::read_text<SystemEvent>(*frame.data)) {
        dingtalk_plugin_logger()->debug("DingTalk system event code={} message={} topic={}",
                                        event->code ? std::to_string(*event->code) : std::string(),
                                        event->message.value_or(""), topic);
      }
    }
  } else if (frame.type == "EVENT") {
    // Acknowledged without looking at the event's data.
    ack = build_ack(message_id);
  } else if (frame.type == "CALLBACK") {
    std::string payload = frame.data.value_or("");
    // A callback delivered again (same message id) is handed to intake
    // again: its journal takes it in once, and acknowledges it only once
    // its first copy is kept.
    if (topic == "/v1.0/im/bot/messages/get") {
      // message_id goes in as a copy, because the acknowledgement still needs it after the wait.
      co_await handle_bot_message(std::move(payload), message_id, std::move(message_tx));
    } else if (topic == "/v1.0/card/instances/callback") {
      co_await handle_card_action(std::move(payload), message_id, std::move(message_tx),
                                  std::move(confirm_tx));
    } else {
      dingtalk_plugin_logger()->debug("DingTalk unhandled callback topic topic={}", topic);
    }
    // Also reached for an unhandled topic or a payload the handler dropped, since delivering those
    // again would end the same way.
    ack = build_ack(message_id);
  } else {
    dingtalk_plugin_logger()->debug("DingTalk unhandled stream frame type frame_type={}", frame.type);
  }
  co_return ack;
}

}  // namespace mirbex::channel::plugins::dingtalk
