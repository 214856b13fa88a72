#pragma once
// The Slack wire layer: Web API answers, Socket Mode envelopes and the
// events inside them, read strictly (a listed key given twice or a value of
// the wrong type makes the record unreadable; keys not listed are ignored).

#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/types.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::slack {

inline const common::ComponentLogger slack_logger{"mirbex_channel::slack"};

struct AuthTestResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> user_id;
  std::optional<std::string> user;
  std::optional<std::string> bot_id;
};
MIRBEX_RECORD_DECL(AuthTestResponse);

struct ConnectionsOpenResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> url;
};
MIRBEX_RECORD_DECL(ConnectionsOpenResponse);

struct MessageResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> ts;
};
MIRBEX_RECORD_DECL(MessageResponse);

struct SocketEnvelope {
  std::optional<std::string> type;
  std::optional<std::string> envelope_id;
  std::optional<Json> payload;
  std::optional<std::string> reason;
};
MIRBEX_RECORD_DECL(SocketEnvelope);

struct SlackEvent {
  std::optional<std::string> type;
  std::optional<std::string> channel;
  std::optional<std::string> user;
  std::optional<std::string> text;
  std::optional<std::string> ts;
  std::optional<std::string> bot_id;
  std::optional<std::string> subtype;
  std::optional<Json> files;
};
MIRBEX_RECORD_DECL(SlackEvent);

struct Acknowledgement {
  std::string envelope_id;
};
MIRBEX_RECORD_DECL(Acknowledgement);

struct PostMessageBody {
  std::string channel;
  std::string text;
};
MIRBEX_RECORD_DECL(PostMessageBody);

struct UpdateMessageBody {
  std::string channel;
  std::string text;
  std::string ts;
};
MIRBEX_RECORD_DECL(UpdateMessageBody);

// The "event" member of an events_api payload, when there is one that reads.
std::optional<SlackEvent> extract_event(const Json& payload);
// Every "<@id>" removed (when the id is not empty), then white space trimmed.
std::string strip_self_mention(std::string_view text, std::string_view bot_user_id);
// Seconds of a message ts ("1700000000.000100"): the part before the point;
// none when that is no number.
std::optional<std::int64_t> ts_seconds(std::string_view ts);

}  // namespace mirbex::channel::plugins::slack
