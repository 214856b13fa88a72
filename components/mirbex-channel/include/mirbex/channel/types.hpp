#pragma once
// The vocabulary of the chat channels: plugin types and states, the stored
// configuration of a plugin with its JSON form, and the platform-neutral
// records of incoming messages, outgoing replies, button actions and action
// replies that pass between the plugins and the conversation bridge.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel {

// The built-in platforms; what each is lives in its row of the table of
// platforms (platforms.hpp), and a row may use any other value.
enum class PluginType : std::uint8_t { Telegram, Lark, Dingtalk, Weixin, Slack, Discord, Wecom };
enum class PluginStatus : std::uint8_t {
  Created,
  Initializing,
  Ready,
  Starting,
  Running,
  Stopping,
  Stopped,
  Error
};
enum class PairingStatus : std::uint8_t { Pending, Approved, Rejected, Expired };
enum class ConnectionMode : std::uint8_t { Polling, Webhook, Websocket };
enum class ParseMode : std::uint8_t { Html, MarkdownV2, Markdown };
enum class OutgoingMessageType : std::uint8_t { Text, Image, File, Interactive };
// Callback: a platform callback that carries no text of its own (a button
// press reported as a message).
enum class MessageContentType : std::uint8_t {
  Text,
  Image,
  File,
  Voice,
  Audio,
  Video,
  Sticker,
  Callback,
  Command
};
enum class ActionCategory : std::uint8_t { Platform, System, Chat };
enum class ActionBehavior : std::uint8_t { Send, Edit };

// The lower-case texts ("telegram", "running", "pending", ...); a plugin
// type's is its wire name in the table of platforms (platforms.hpp), empty
// for a type without a row.
std::string_view to_string(PluginType type);
std::string_view to_string(PluginStatus status);
std::string_view to_string(PairingStatus status);
std::string_view to_string(ConnectionMode mode);
std::string_view to_string(ActionCategory category);

// Exact, case-sensitive match of the whole text; anything else is none (a
// plugin type: a wire name in the table of platforms).
std::optional<PluginType> plugin_type_from_str(std::string_view text);
std::optional<PluginStatus> plugin_status_from_str(std::string_view text);

// A status byte as a shared state record holds it: 7 and above read as Error.
PluginStatus plugin_status_from_byte(std::uint8_t value);

// ---- configuration ----

// Every named credential is optional; every other key of the credentials
// object is kept in `extra` as its JSON value.
struct PluginCredentials {
  std::optional<std::string> token;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> encrypt_key;
  std::optional<std::string> verification_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> account_id;
  std::optional<std::string> bot_token;
  std::optional<std::string> bot_id;
  std::optional<std::string> secret;
  std::optional<std::string> app_token;
  std::map<std::string, Json> extra;

  bool operator==(const PluginCredentials&) const = default;
};

struct PluginConfigOptions {
  std::optional<ConnectionMode> mode;
  std::optional<std::string> webhook_url;
  std::optional<std::uint32_t> rate_limit;
  std::optional<bool> require_mention;
  std::map<std::string, Json> extra;

  bool operator==(const PluginConfigOptions&) const = default;
};

// Read from an object ({"credentials": ..., "config": ...}, other keys
// skipped) or a two-element array; written compact with `config` always
// present (null when none).
struct PluginConfig {
  PluginCredentials credentials;
  std::optional<PluginConfigOptions> config;

  bool operator==(const PluginConfig&) const = default;
};
MIRBEX_RECORD_DECL(PluginConfig);

// The named credential when it is set and not empty, else the `extra` entry
// of that key when it is a non-empty JSON string, else none.
std::optional<std::string> credential_field(const PluginCredentials& credentials, std::string_view key);

// What a plugin learned about its own bot while initialising.
struct BotInfo {
  std::string bot_id;
  std::string bot_name;
  std::optional<std::string> bot_username;

  bool operator==(const BotInfo&) const = default;
};

// ---- incoming ----

struct UnifiedUser {
  std::string id;
  std::string display_name;
  std::optional<std::string> username;

  bool operator==(const UnifiedUser&) const = default;
};

struct UnifiedAttachment {
  std::optional<std::uint64_t> size;
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  // Where a plugin that downloads the file itself put it.
  std::optional<std::string> local_path;

  bool operator==(const UnifiedAttachment&) const = default;
};

struct UnifiedMessageContent {
  std::string text;
  std::optional<std::vector<UnifiedAttachment>> attachments;
  MessageContentType content_type = MessageContentType::Text;

  bool operator==(const UnifiedMessageContent&) const = default;
};

struct ActionContext {
  std::string user_id;
  std::string chat_id;
  std::optional<std::string> message_id;
  // A platform's own handle of the press (for example the id with which the
  // press is answered); carried unchanged to the bridge.
  std::optional<std::string> callback_id;

  bool operator==(const ActionContext&) const = default;
};

struct UnifiedAction {
  std::string action;
  ActionContext context;
  std::optional<std::map<std::string, std::string>> params;
  ActionCategory category = ActionCategory::System;

  bool operator==(const UnifiedAction&) const = default;
};

// A waiting message a stop left stored in its conversation with no answer:
// the stored user message that carries it, whose turn is continued from
// what it kept (never run again from its start).
struct StoredTurnRef {
  std::string session_id;
  std::string message_id;
  // The journal's rows of the other messages merged into it.
  std::vector<std::int64_t> also;

  bool operator==(const StoredTurnRef&) const = default;
};

struct UnifiedIncomingMessage {
  std::string id;
  std::string chat_id;
  UnifiedUser user;
  UnifiedMessageContent content;
  std::optional<std::string> reply_to_message_id;
  std::optional<UnifiedAction> action;
  // The platform's own event, for a bridge that needs more than the record
  // holds; carried unchanged.
  std::optional<Json> raw;
  std::uint64_t timestamp = 0;
  PluginType platform = PluginType::Telegram;
  // Its row in the intake journal once kept (0: not kept); the bridge
  // crosses it off when the turn that carries it is stored.
  std::int64_t intake_seq = 0;
  // The platform's id of the delivery that carried it, where a redelivery
  // carries the same one and `id` is made here (a Lark card press: its
  // frame's message id; a Lark menu click: its event id). Empty: `id` is
  // made here and the platform named no delivery, so a redelivery is not
  // recognised. Only the intake reads it; not stored.
  std::optional<std::string> delivery_id;
  // Taken up with its turn stored and unanswered (its text the stored one):
  // the turn is continued from what it kept, nothing stored anew.
  std::optional<StoredTurnRef> stored_turn;
};

// The category of a button's action: "system.confirm" is Chat; otherwise
// the name's part before its first "." decides ("chat" and "action": Chat,
// "pairing": Platform, anything else System).
ActionCategory action_category(std::string_view action_name);

// The context the platform gave with a message that a reply to it must
// carry (Weixin's context token, kept in the message's `raw` event so that
// it is stored with the message); none when it gave none.
std::optional<std::string> reply_context_of(const UnifiedIncomingMessage& message);
inline constexpr std::string_view kReplyContextKey = "context_token";

// ---- outgoing ----

struct ActionButton {
  std::string label;
  std::string action;
  std::optional<std::map<std::string, std::string>> params;

  bool operator==(const ActionButton&) const = default;
};
using ButtonRows = std::vector<std::vector<ActionButton>>;

struct UnifiedOutgoingMessage {
  std::optional<std::string> text;
  std::optional<ButtonRows> buttons;
  std::optional<ButtonRows> keyboard;
  std::optional<std::string> image_path;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> reply_to;
  std::optional<bool> silent;
  OutgoingMessageType message_type = OutgoingMessageType::Text;
  std::optional<ParseMode> parse_mode;
  // The context of the message `reply_to` names, as reply_context_of gave
  // it: it wins over what the plugin remembers of that message (nothing,
  // after a restart or a new login).
  std::optional<std::string> reply_context;
  // The first message of a reply that later edits grow and the edit with
  // buttons ends (the relay's placeholder): a platform that streams a
  // reply opens its stream with it. Any other message is sent finished.
  bool opens_stream = false;

  bool operator==(const UnifiedOutgoingMessage&) const = default;
};

// The answer of the bridge to an action or command. With text it becomes a
// message (an edit of `edit_message_id` when `behavior` is Edit and the id is
// there). `toast` is a short notice a platform may show on the pressed
// button. An acknowledgement (`acknowledgement()`) sends nothing: it only
// tells the platform that the press was handled.
struct ActionResponse {
  std::optional<std::string> text;
  std::optional<ButtonRows> buttons;
  std::optional<ButtonRows> keyboard;
  std::optional<std::string> edit_message_id;
  ActionBehavior behavior = ActionBehavior::Send;
  std::optional<ParseMode> parse_mode;
  std::optional<std::string> toast;
  bool acknowledge_only = false;

  static ActionResponse acknowledgement() {
    ActionResponse r;
    r.acknowledge_only = true;
    return r;
  }
  // Whether delivering this response sends or edits a message.
  bool sends_message() const { return !acknowledge_only && text.has_value(); }

  bool operator==(const ActionResponse&) const = default;
};

}  // namespace mirbex::channel

namespace mirbex::common::record {

template <>
struct EnumInfo<channel::ConnectionMode> {
  static constexpr std::string_view name = "ConnectionMode";
  static constexpr EnumName<channel::ConnectionMode> names[] = {
      {"polling", channel::ConnectionMode::Polling},
      {"webhook", channel::ConnectionMode::Webhook},
      {"websocket", channel::ConnectionMode::Websocket}};
};

// The credentials and options objects keep their unnamed keys, which the
// record tables do not: their codecs are written out (types.cpp).
template <>
struct FieldCodec<channel::PluginCredentials> {
  static bool read(const detail::Value& v, channel::PluginCredentials& out, detail::Reader& r);
  static void write_text(std::string& out, const channel::PluginCredentials& value);
  static Json write_json(const channel::PluginCredentials& value);
  static bool is_none(const channel::PluginCredentials&) { return false; }
  static bool is_empty(const channel::PluginCredentials&) { return false; }
  // An object of open keys.
  static Json sample(detail::Sampler& s) { return detail::sample_of<std::map<std::string, Json>>(s); }
};

template <>
struct FieldCodec<channel::PluginConfigOptions> {
  static bool read(const detail::Value& v, channel::PluginConfigOptions& out, detail::Reader& r);
  static void write_text(std::string& out, const channel::PluginConfigOptions& value);
  static Json write_json(const channel::PluginConfigOptions& value);
  static bool is_none(const channel::PluginConfigOptions&) { return false; }
  static bool is_empty(const channel::PluginConfigOptions&) { return false; }
  // An object of open keys.
  static Json sample(detail::Sampler& s) { return detail::sample_of<std::map<std::string, Json>>(s); }
};

}  // namespace mirbex::common::record
