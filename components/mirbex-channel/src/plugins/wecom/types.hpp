#pragma once
// The JSON frames of the WeCom AI-bot long connection. Frames we write are
// compact, every key present, in the order of the structs below; frames we
// read take every key as optional (null reads as absent) and skip keys they
// do not know.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/channel/types.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::wecom {

inline constexpr std::string_view kCmdSubscribe = "aibot_subscribe";
inline constexpr std::string_view kCmdPing = "ping";
inline constexpr std::string_view kCmdSendMsg = "aibot_send_msg";
inline constexpr std::string_view kCmdRespondMsg = "aibot_respond_msg";
inline constexpr std::string_view kCmdMsgCallback = "aibot_msg_callback";

// prefix "_" milliseconds since the epoch "_" a process-wide counter.
std::string generate_id(std::string_view prefix);

// ---- written ----

struct ReqHeaders {
  std::string req_id;
};
MIRBEX_RECORD_DECL(ReqHeaders);

struct SubscribeBody {
  std::string bot_id;
  std::string secret;
};
MIRBEX_RECORD_DECL(SubscribeBody);

struct TextPayload {
  std::string content;
};
MIRBEX_RECORD_DECL(TextPayload);

struct SendMsgBody {
  std::string chatid;
  std::uint8_t chat_type = 0;
  std::string msgtype = "markdown";
  TextPayload markdown;
};
MIRBEX_RECORD_DECL(SendMsgBody);

struct StreamPayload {
  std::string id;
  bool finish = false;
  std::string content;
};
MIRBEX_RECORD_DECL(StreamPayload);

struct RespondStreamBody {
  std::string msgtype = "stream";
  StreamPayload stream;
};
MIRBEX_RECORD_DECL(RespondStreamBody);

struct SubscribeFrame {
  std::string cmd{kCmdSubscribe};
  ReqHeaders headers;
  SubscribeBody body;
};
MIRBEX_RECORD_DECL(SubscribeFrame);

struct SendMsgFrame {
  std::string cmd{kCmdSendMsg};
  ReqHeaders headers;
  SendMsgBody body;
};
MIRBEX_RECORD_DECL(SendMsgFrame);

struct RespondStreamFrame {
  std::string cmd{kCmdRespondMsg};
  ReqHeaders headers;
  RespondStreamBody body;
};
MIRBEX_RECORD_DECL(RespondStreamFrame);

struct PingFrame {
  std::string cmd{kCmdPing};
  ReqHeaders headers;
};
MIRBEX_RECORD_DECL(PingFrame);

// ---- read ----

struct InHeaders {
  std::optional<std::string> req_id;
};
MIRBEX_RECORD_DECL(InHeaders);

struct InFrame {
  std::optional<std::string> cmd;
  std::optional<InHeaders> headers;
  std::optional<Json> body;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
};
MIRBEX_RECORD_DECL(InFrame);

struct FromUser {
  std::optional<std::string> userid;
};
MIRBEX_RECORD_DECL(FromUser);

struct InTextPayload {
  std::optional<std::string> content;
};
MIRBEX_RECORD_DECL(InTextPayload);

struct MsgCallbackBody {
  std::optional<std::string> msgid;
  std::optional<std::string> chatid;
  std::optional<std::string> chattype;
  std::optional<FromUser> from;
  std::optional<std::string> msgtype;
  std::optional<InTextPayload> text;
};
MIRBEX_RECORD_DECL(MsgCallbackBody);

// An inbound text frame read as an InFrame; the error names "struct InFrame".
std::expected<InFrame, std::string> read_in_frame(std::string_view text);
std::expected<MsgCallbackBody, std::string> read_callback_body(const Json& body);

enum class FrameKind : std::uint8_t { Callback, Takeover, Unhandled, Reply };
FrameKind classify(const InFrame& frame);

// "group:<chatid>" when chattype is exactly "group", else "single:<chatid>".
std::string chat_key(const MsgCallbackBody& body);
// The chat id and chat type (2 group, 1 single, 0 neither) of a chat key.
std::pair<std::string, std::uint8_t> split_chat_key(std::string_view key);

// The kind and text of a received message of `msgtype`.
std::pair<MessageContentType, std::string> extract_message_content(std::string_view msgtype,
                                                                   const MsgCallbackBody& body);

}  // namespace mirbex::channel::plugins::wecom
