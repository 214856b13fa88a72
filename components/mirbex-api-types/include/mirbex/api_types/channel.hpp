#pragma once
// The records of the chat channels: plugin bodies and replies, pairing codes,
// authorised chat users, chat sessions, and the channel events. The platform
// names ("telegram", "lark", ...) travel as plain strings; the channel
// component judges them.

#include <cstdint>
#include <optional>
#include <string>

#include "mirbex/api_types/secret_fields.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::channel {

// Body of POST /api/channel/plugins/enable. `config` is required; null is a
// value.
struct EnablePluginRequest {
  std::string plugin_id;
  Json config;

  bool operator==(const EnablePluginRequest&) const = default;
};
MIRBEX_RECORD_DECL(EnablePluginRequest);

// Body of POST /api/channel/plugins/disable.
struct DisablePluginRequest {
  std::string plugin_id;

  bool operator==(const DisablePluginRequest&) const = default;
};
MIRBEX_RECORD_DECL(DisablePluginRequest);

// Further credentials that some platforms need.
struct TestPluginExtraConfig {
  std::optional<std::string> app_id;
  std::optional<SecretText> app_secret;
  std::optional<SecretText> app_token;

  bool operator==(const TestPluginExtraConfig&) const = default;
};
MIRBEX_RECORD_DECL(TestPluginExtraConfig);

// Body of POST /api/channel/plugins/test: a credential checked before it is
// saved.
struct TestPluginRequest {
  std::string plugin_id;
  SecretText token;
  std::optional<TestPluginExtraConfig> extra_config;

  bool operator==(const TestPluginRequest&) const = default;
};
MIRBEX_RECORD_DECL(TestPluginRequest);

// The approve and reject bodies have one shape.
template <class Tag>
struct PairingCodeRequest {
  std::string code;

  bool operator==(const PairingCodeRequest&) const = default;
};
using ApprovePairingRequest = PairingCodeRequest<struct ApprovePairingTag>;
using RejectPairingRequest = PairingCodeRequest<struct RejectPairingTag>;
MIRBEX_RECORD_DECL(ApprovePairingRequest);
MIRBEX_RECORD_DECL(RejectPairingRequest);

// Body of POST /api/channel/users/revoke.
struct RevokeUserRequest {
  std::string user_id;

  bool operator==(const RevokeUserRequest&) const = default;
};
MIRBEX_RECORD_DECL(RevokeUserRequest);

// Body of POST /api/channel/settings/sync.
struct SyncChannelSettingsRequest {
  std::string platform;

  bool operator==(const SyncChannelSettingsRequest&) const = default;
};
MIRBEX_RECORD_DECL(SyncChannelSettingsRequest);

// Reply of the changing routes; `message` and `error` left out when absent.
struct BridgeResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  bool operator==(const BridgeResponse&) const = default;
};
MIRBEX_RECORD_DECL(BridgeResponse);

// Reply of the credential test; the optional members left out when absent.
struct TestPluginResponse {
  bool success = false;
  std::optional<std::string> bot_username;
  std::optional<std::string> error;

  bool operator==(const TestPluginResponse&) const = default;
};
MIRBEX_RECORD_DECL(TestPluginResponse);

// One chat plugin and its state. The optional members are left out when
// absent, `credential_unreadable` unless true.
struct PluginStatusResponse {
  std::string plugin_id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::optional<std::string> status;  // "created", "initializing", ..., "error"
  std::optional<std::int64_t> last_connected;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool connected = false;
  bool has_token = false;
  std::optional<std::string> bot_username;
  std::int64_t active_users = 0;
  bool credential_unreadable = false;
  // Why a plugin in "error" is there: the text of its last error.
  std::optional<std::string> last_error;

  bool operator==(const PluginStatusResponse&) const = default;
};
MIRBEX_RECORD_DECL(PluginStatusResponse);

// Payload of "channel.plugin-status-changed".
struct PluginStatusChangedPayload {
  std::string plugin_id;
  PluginStatusResponse status;

  bool operator==(const PluginStatusChangedPayload&) const = default;
};
MIRBEX_RECORD_DECL(PluginStatusChangedPayload);

// Element of GET /api/channel/pairings; `display_name` left out when absent.
struct PairingRequestResponse {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const PairingRequestResponse&) const = default;
};
MIRBEX_RECORD_DECL(PairingRequestResponse);

// Payload of "channel.pairing-requested".
struct PairingRequestedPayload {
  std::string code;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t expires_at = 0;

  bool operator==(const PairingRequestedPayload&) const = default;
};
MIRBEX_RECORD_DECL(PairingRequestedPayload);

// Element of GET /api/channel/users; the optional members left out when
// absent.
struct ChannelUserResponse {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> last_active;

  bool operator==(const ChannelUserResponse&) const = default;
};
MIRBEX_RECORD_DECL(ChannelUserResponse);

// Payload of "channel.user-authorized".
struct UserAuthorizedPayload {
  std::string id;
  std::string platform_user_id;
  std::string platform_type;
  std::optional<std::string> display_name;

  bool operator==(const UserAuthorizedPayload&) const = default;
};
MIRBEX_RECORD_DECL(UserAuthorizedPayload);

// Element of GET /api/channel/sessions: one chat's session with the agent;
// the optional members left out when absent.
struct ChannelSessionResponse {
  std::string id;
  std::string user_id;
  std::string agent_type;
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace;
  std::optional<std::string> chat_id;
  std::int64_t created_at = 0;
  std::int64_t last_activity = 0;

  bool operator==(const ChannelSessionResponse&) const = default;
};
MIRBEX_RECORD_DECL(ChannelSessionResponse);

}  // namespace mirbex::api_types::channel
