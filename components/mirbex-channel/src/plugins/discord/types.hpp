#pragma once
// The Discord wire layer: gateway payloads and the records read from their
// data and from the REST API, the payloads the bot sends, and the turn of a
// message event into an incoming message.
//
// Reading is strict: a listed key given twice, a missing required key or a
// value of the wrong type makes a record unreadable; keys not listed are
// ignored; optional keys may be absent or null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/types.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::discord {

inline const common::ComponentLogger discord_logger{"mirbex_channel::discord"};

// GUILDS, GUILD_MESSAGES, DIRECT_MESSAGES and MESSAGE_CONTENT.
inline constexpr std::int64_t kGatewayIntents = 37377;

struct GatewayPayload {
  std::int64_t op = 0;
  std::optional<Json> d;
  std::optional<std::int64_t> s;
  std::optional<std::string> t;
};
MIRBEX_RECORD_DECL(GatewayPayload);

struct HelloData {
  std::uint64_t heartbeat_interval = 0;  // milliseconds
};
MIRBEX_RECORD_DECL(HelloData);

struct ReadyData {
  std::string session_id;
  std::optional<std::string> resume_gateway_url;
};
MIRBEX_RECORD_DECL(ReadyData);

struct DiscordUser {
  std::string id;
  std::optional<std::string> username;
  std::optional<bool> bot;
};
MIRBEX_RECORD_DECL(DiscordUser);

struct MessageCreateData {
  std::string id;
  std::string channel_id;
  std::string content;  // absent: empty
  DiscordUser author;
  std::vector<Json> attachments;  // absent: empty
};
MIRBEX_RECORD_DECL(MessageCreateData);

struct CreatedMessage {
  std::string id;
};
MIRBEX_RECORD_DECL(CreatedMessage);

struct GatewayBotResponse {
  std::string url;
};
MIRBEX_RECORD_DECL(GatewayBotResponse);

struct MessageBody {
  std::string content;
};
MIRBEX_RECORD_DECL(MessageBody);

// Gateway frames as compact JSON, keys in ascending order at every level.
std::string build_identify(std::string_view token);
std::string build_resume(std::string_view token, std::string_view session_id, std::int64_t seq);
std::string build_heartbeat(std::optional<std::int64_t> seq);

// None for a message of a bot, the bot's own included.
std::optional<UnifiedIncomingMessage> to_unified_message(const MessageCreateData& message,
                                                         std::string_view bot_user_id);

// "Discord <path> error (<code> <reason>): <first 200 characters of body>".
std::string api_error_text(std::string_view path, int status, std::string_view body);

}  // namespace mirbex::channel::plugins::discord
