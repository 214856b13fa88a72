#include "plugins/discord/types.hpp"

#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/response.hpp"

namespace mirbex::channel::plugins::discord {

MIRBEX_RECORD(GatewayPayload, MIRBEX_FIELD(op), MIRBEX_FIELD(d), MIRBEX_FIELD(s), MIRBEX_FIELD(t));
MIRBEX_RECORD(HelloData, MIRBEX_FIELD(heartbeat_interval));
MIRBEX_RECORD(ReadyData, MIRBEX_FIELD(session_id), MIRBEX_FIELD(resume_gateway_url));
MIRBEX_RECORD(DiscordUser, MIRBEX_FIELD(id), MIRBEX_FIELD(username), MIRBEX_FIELD(bot));
MIRBEX_RECORD(MessageCreateData, MIRBEX_FIELD(id), MIRBEX_FIELD(channel_id),
              MIRBEX_FIELD(content).default_value(), MIRBEX_FIELD(author),
              MIRBEX_FIELD(attachments).default_value());
MIRBEX_RECORD(CreatedMessage, MIRBEX_FIELD(id));
MIRBEX_RECORD(GatewayBotResponse, MIRBEX_FIELD(url));
MIRBEX_RECORD(MessageBody, MIRBEX_FIELD(content));

std::string build_identify(std::string_view token) {
  Json properties = Json::object();
  properties["os"] = "linux";
  properties["browser"] = "mirbex";
  properties["device"] = "mirbex";
  Json d = Json::object();
  d["token"] = std::string(token);
  d["intents"] = kGatewayIntents;
  d["properties"] = std::move(properties);
  Json frame = Json::object();
  frame["op"] = 2;
  frame["d"] = std::move(d);
  return common::json::to_text(frame);
}

std::string build_resume(std::string_view token, std::string_view session_id, std::int64_t seq) {
  Json d = Json::object();
  d["token"] = std::string(token);
  d["session_id"] = std::string(session_id);
  d["seq"] = seq;
  Json frame = Json::object();
  frame["op"] = 6;
  frame["d"] = std::move(d);
  return common::json::to_text(frame);
}

std::string build_heartbeat(std::optional<std::int64_t> seq) {
  Json frame = Json::object();
  frame["op"] = 1;
  frame["d"] = seq ? Json(*seq) : Json(nullptr);
  return common::json::to_text(frame);
}

std::optional<UnifiedIncomingMessage> to_unified_message(const MessageCreateData& message,
                                                         std::string_view bot_user_id) {
  if (message.author.bot.value_or(false) || message.author.id == bot_user_id) return std::nullopt;
  UnifiedIncomingMessage out;
  out.id = message.id;
  out.chat_id = message.channel_id;
  out.user.id = message.author.id;
  out.user.display_name = message.author.username.value_or(message.author.id);
  out.user.username = message.author.username;
  if (message.content.empty() && !message.attachments.empty()) {
    out.content.text = "[Attachment]";
    out.content.content_type = MessageContentType::File;
  } else {
    out.content.text = message.content;
    out.content.content_type = !message.content.empty() && message.content.front() == '/'
                                   ? MessageContentType::Command
                                   : MessageContentType::Text;
  }
  out.timestamp = chrono_now();
  out.platform = PluginType::Discord;
  discord_logger()->debug("Discord message received channel={} message_id={}", out.chat_id, out.id);
  return out;
}

std::string api_error_text(std::string_view path, int status, std::string_view body) {
  std::string_view phrase = http::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  std::string out = "Discord ";
  out += path;
  out += " error (";
  out += std::to_string(status);
  out += ' ';
  out += phrase;
  out += "): ";
  out += common::text::utf8_first_chars(body, 200);
  return out;
}

}  // namespace mirbex::channel::plugins::discord
