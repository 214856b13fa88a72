#pragma once
// The JSON records of the Lark open platform (long-connection endpoint,
// tokens, bot record, messages), the interactive card a reply becomes, and
// the reading of incoming message content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mirbex/channel/plugins/button_value.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::lark {

struct WsEndpointRequest {
  std::string app_id;      // "AppID"
  std::string app_secret;  // "AppSecret"
};
MIRBEX_RECORD_DECL(WsEndpointRequest);

struct WsClientConfig {
  std::optional<std::int32_t> reconnect_count;
  std::optional<std::uint64_t> reconnect_interval;
  std::optional<std::uint64_t> reconnect_nonce;
  std::optional<std::uint64_t> ping_interval;
};
MIRBEX_RECORD_DECL(WsClientConfig);

struct WsEndpointData {
  std::string url;  // "URL", query string included
  std::optional<WsClientConfig> client_config;
};
MIRBEX_RECORD_DECL(WsEndpointData);

struct WsEndpointResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<WsEndpointData> data;
};
MIRBEX_RECORD_DECL(WsEndpointResponse);

struct TenantAccessTokenRequest {
  std::string app_id;
  std::string app_secret;
};
MIRBEX_RECORD_DECL(TenantAccessTokenRequest);

struct TenantAccessTokenResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::int64_t> expire;
};
MIRBEX_RECORD_DECL(TenantAccessTokenResponse);

struct BotInfoData {
  std::string app_name;
  std::string open_id;  // absent: empty
};
MIRBEX_RECORD_DECL(BotInfoData);

struct BotInfoResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<BotInfoData> bot;
};
MIRBEX_RECORD_DECL(BotInfoResponse);

struct GenericResponse {
  std::int32_t code = 0;
  std::string msg;
};
MIRBEX_RECORD_DECL(GenericResponse);

struct SendMessageData {
  std::string message_id;
};
MIRBEX_RECORD_DECL(SendMessageData);

struct SendMessageResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<SendMessageData> data;
};
MIRBEX_RECORD_DECL(SendMessageResponse);

struct SendCardRequest {
  std::string receive_id;
  std::string msg_type;
  std::string content;
};
MIRBEX_RECORD_DECL(SendCardRequest);

struct UpdateCardRequest {
  std::string content;
};
MIRBEX_RECORD_DECL(UpdateCardRequest);

// The card JSON text of a reply: a markdown element with the text and, when
// any button is given, one action element with every button in row order.
// Compact, keys in ascending order.
std::string build_interactive_card(std::string_view text, const std::optional<ButtonRows>& buttons);

// The button value reader shared with DingTalk.
inline std::optional<ButtonValue> parse_lark_callback(std::string_view value) {
  return parse_button_value(value);
}

struct Mention {
  std::string key;
};

// (text, content type, attachments) of a message of `message_type` whose
// "content" is `content`; mention keys are removed from text messages.
std::tuple<std::string, MessageContentType, std::optional<std::vector<UnifiedAttachment>>>
extract_message_content(std::string_view message_type, std::string_view content,
                        const std::optional<std::vector<Mention>>& mentions);

// The service id in the query of an endpoint URL; 0 when there is none.
std::int32_t extract_service_id(std::string_view url);

}  // namespace mirbex::channel::plugins::lark
