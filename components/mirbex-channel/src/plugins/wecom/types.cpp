#include "plugins/wecom/types.hpp"

#include <chrono>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel::plugins::wecom {

std::string generate_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const auto n = counter.fetch_add(1);
  std::string out(prefix);
  out += '_';
  out += std::to_string(ms);
  out += '_';
  out += std::to_string(n);
  return out;
}

MIRBEX_RECORD(ReqHeaders, MIRBEX_FIELD(req_id));
MIRBEX_RECORD(SubscribeBody, MIRBEX_FIELD(bot_id), MIRBEX_FIELD(secret));
MIRBEX_RECORD(TextPayload, MIRBEX_FIELD(content));
MIRBEX_RECORD(SendMsgBody, MIRBEX_FIELD(chatid), MIRBEX_FIELD(chat_type), MIRBEX_FIELD(msgtype),
              MIRBEX_FIELD(markdown));
MIRBEX_RECORD(StreamPayload, MIRBEX_FIELD(id), MIRBEX_FIELD(finish), MIRBEX_FIELD(content));
MIRBEX_RECORD(RespondStreamBody, MIRBEX_FIELD(msgtype), MIRBEX_FIELD(stream));
MIRBEX_RECORD(SubscribeFrame, MIRBEX_FIELD(cmd), MIRBEX_FIELD(headers), MIRBEX_FIELD(body));
MIRBEX_RECORD(SendMsgFrame, MIRBEX_FIELD(cmd), MIRBEX_FIELD(headers), MIRBEX_FIELD(body));
MIRBEX_RECORD(RespondStreamFrame, MIRBEX_FIELD(cmd), MIRBEX_FIELD(headers), MIRBEX_FIELD(body));
MIRBEX_RECORD(PingFrame, MIRBEX_FIELD(cmd), MIRBEX_FIELD(headers));

MIRBEX_RECORD(InHeaders, MIRBEX_FIELD(req_id).default_none());
MIRBEX_RECORD(InFrame, MIRBEX_FIELD(cmd).default_none(), MIRBEX_FIELD(headers).default_none(),
              MIRBEX_FIELD(body).default_none(), MIRBEX_FIELD(errcode).default_none(),
              MIRBEX_FIELD(errmsg).default_none());
MIRBEX_RECORD(FromUser, MIRBEX_FIELD(userid).default_none());
MIRBEX_RECORD(InTextPayload, MIRBEX_FIELD(content).default_none());
MIRBEX_RECORD(MsgCallbackBody, MIRBEX_FIELD(msgid).default_none(), MIRBEX_FIELD(chatid).default_none(),
              MIRBEX_FIELD(chattype).default_none(), MIRBEX_FIELD(from).default_none(),
              MIRBEX_FIELD(msgtype).default_none(), MIRBEX_FIELD(text).default_none());

std::expected<InFrame, std::string> read_in_frame(std::string_view text) {
  auto frame = common::record::read_text<InFrame>(text);
  if (!frame) return std::unexpected("invalid type: expected struct InFrame: " + frame.error().message);
  return std::move(*frame);
}

std::expected<MsgCallbackBody, std::string> read_callback_body(const Json& body) {
  auto read = common::record::read_json<MsgCallbackBody>(body);
  if (!read) return std::unexpected("invalid type: expected struct MsgCallbackBody: " + read.error().message);
  return std::move(*read);
}

FrameKind classify(const InFrame& frame) {
  if (!frame.cmd) return FrameKind::Reply;
  if (*frame.cmd == kCmdMsgCallback) return FrameKind::Callback;
  if (frame.cmd->find("disconnect") != std::string::npos) return FrameKind::Takeover;
  return FrameKind::Unhandled;
}

std::string chat_key(const MsgCallbackBody& body) {
  const std::string id = body.chatid.value_or("");
  return (body.chattype && *body.chattype == "group" ? "group:" : "single:") + id;
}

std::pair<std::string, std::uint8_t> split_chat_key(std::string_view key) {
  if (key.starts_with("group:")) return {std::string(key.substr(6)), 2};
  if (key.starts_with("single:")) return {std::string(key.substr(7)), 1};
  return {std::string(key), 0};
}

std::pair<MessageContentType, std::string> extract_message_content(std::string_view msgtype,
                                                                   const MsgCallbackBody& body) {
  if (msgtype == "text") {
    std::string text = body.text && body.text->content ? *body.text->content : std::string();
    const auto kind = text.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
    return {kind, std::move(text)};
  }
  if (msgtype == "image") return {MessageContentType::Image, "[Image]"};
  if (msgtype == "voice") return {MessageContentType::Voice, "[Voice]"};
  if (msgtype == "video") return {MessageContentType::Video, "[Video]"};
  if (msgtype == "file") return {MessageContentType::File, "[File]"};
  return {MessageContentType::Text, "[Unsupported message type: " + std::string(msgtype) + "]"};
}

}  // namespace mirbex::channel::plugins::wecom
