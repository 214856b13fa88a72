#include "plugins/lark/types.hpp"

#include <charconv>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::plugins::lark {

MIRBEX_RECORD(WsEndpointRequest, field("AppID", &Self::app_id), field("AppSecret", &Self::app_secret));
MIRBEX_RECORD(WsClientConfig, field("ReconnectCount", &Self::reconnect_count).optional(),
              field("ReconnectInterval", &Self::reconnect_interval).optional(),
              field("ReconnectNonce", &Self::reconnect_nonce).optional(),
              field("PingInterval", &Self::ping_interval).optional());
MIRBEX_RECORD(WsEndpointData, field("URL", &Self::url).required(),
              field("ClientConfig", &Self::client_config).optional());
MIRBEX_RECORD(WsEndpointResponse, field("code", &Self::code).required(), field("msg", &Self::msg).required(),
              field("data", &Self::data).optional());
MIRBEX_RECORD(TenantAccessTokenRequest, MIRBEX_FIELD(app_id), MIRBEX_FIELD(app_secret));
MIRBEX_RECORD(TenantAccessTokenResponse, field("code", &Self::code).required(),
              field("msg", &Self::msg).required(), MIRBEX_FIELD(tenant_access_token).optional(),
              MIRBEX_FIELD(expire).optional());
MIRBEX_RECORD(BotInfoData, MIRBEX_FIELD(app_name).required(), MIRBEX_FIELD(open_id).default_value());
MIRBEX_RECORD(BotInfoResponse, field("code", &Self::code).required(), field("msg", &Self::msg).required(),
              MIRBEX_FIELD(bot).optional());
MIRBEX_RECORD(GenericResponse, field("code", &Self::code).required(), field("msg", &Self::msg).required());
MIRBEX_RECORD(SendMessageData, MIRBEX_FIELD(message_id).required());
MIRBEX_RECORD(SendMessageResponse, field("code", &Self::code).required(), field("msg", &Self::msg).required(),
              MIRBEX_FIELD(data).optional());
MIRBEX_RECORD(SendCardRequest, MIRBEX_FIELD(receive_id), MIRBEX_FIELD(msg_type), MIRBEX_FIELD(content));
MIRBEX_RECORD(UpdateCardRequest, MIRBEX_FIELD(content));

namespace {

Json lark_button(const ActionButton& button) {
  Json text = Json::object();
  text["tag"] = "plain_text";
  text["content"] = button.label;
  Json value = Json::object();
  value["action"] = encode_button_value(button.action, button.params);
  Json out = Json::object();
  out["tag"] = "button";
  out["text"] = std::move(text);
  out["type"] = "primary";
  out["value"] = std::move(value);
  return out;
}

std::optional<std::string> lark_content_text(const Json& content, const char* key) {
  if (!content.is_object()) return std::nullopt;
  const auto found = content.find(key);
  if (found == content.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void erase_all(std::string& text, std::string_view key) {
  if (key.empty()) return;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.erase(at, key.size());
}

}  // namespace

std::string build_interactive_card(std::string_view text, const std::optional<ButtonRows>& buttons) {
  Json markdown = Json::object();
  markdown["tag"] = "markdown";
  markdown["content"] = std::string(text);
  Json elements = Json::array();
  elements.push_back(std::move(markdown));
  Json actions = Json::array();
  if (buttons)
    for (const auto& row : *buttons)
      for (const auto& button : row) actions.push_back(lark_button(button));
  if (!actions.empty()) {
    Json element = Json::object();
    element["tag"] = "action";
    element["actions"] = std::move(actions);
    elements.push_back(std::move(element));
  }
  Json card = Json::object();
  card["elements"] = std::move(elements);
  std::string out;
  common::json::write(out, card);
  return out;
}

std::tuple<std::string, MessageContentType, std::optional<std::vector<UnifiedAttachment>>>
extract_message_content(std::string_view message_type, std::string_view content,
                        const std::optional<std::vector<Mention>>& mentions) {
  auto parsed = common::json::parse(content);
  const Json doc = parsed ? std::move(*parsed) : Json();
  if (message_type == "text") {
    std::string text = lark_content_text(doc, "text").value_or("");
    if (mentions && !mentions->empty()) {
      for (const auto& mention : *mentions) {
        erase_all(text, mention.key);
        text = std::string(common::trim_white_space(text));
      }
    }
    const auto type =
        !text.empty() && text.front() == '/' ? MessageContentType::Command : MessageContentType::Text;
    return {std::move(text), type, std::nullopt};
  }
  UnifiedAttachment attachment;
  if (message_type == "image") {
    attachment.file_id = lark_content_text(doc, "image_key").value_or("");
    attachment.mime_type = "image/jpeg";
    return {std::string(), MessageContentType::Image, std::vector<UnifiedAttachment>{attachment}};
  }
  if (message_type == "file") {
    const bool readable = lark_content_text(doc, "file_key").has_value();
    attachment.file_id = lark_content_text(doc, "file_key").value_or("");
    if (readable) attachment.file_name = lark_content_text(doc, "file_name");
    return {std::string(), MessageContentType::File, std::vector<UnifiedAttachment>{attachment}};
  }
  if (message_type == "audio") {
    attachment.file_id = lark_content_text(doc, "file_key").value_or("");
    attachment.mime_type = "audio/opus";
    return {std::string(), MessageContentType::Audio, std::vector<UnifiedAttachment>{attachment}};
  }
  return {"[Unsupported message type: " + std::string(message_type) + "]", MessageContentType::Text,
          std::nullopt};
}

std::int32_t extract_service_id(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "service_id") {
      std::string_view value = piece.substr(eq + 1);
      const bool plus = !value.empty() && value.front() == '+';
      if (plus) value.remove_prefix(1);
      std::int32_t number = 0;
      const auto* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, number);
      const bool signs_ok = !(plus && !value.empty() && value.front() == '-');
      if (!value.empty() && signs_ok && ec == std::errc() && ptr == end) return number;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

}  // namespace mirbex::channel::plugins::lark
