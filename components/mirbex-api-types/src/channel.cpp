/*
 * Ties the messages about channel plugins, pairing, authorized users and sessions to their field
 * names. In requests an optional value is read as none when its key is missing; in replies and
 * event payloads it is left out when none, so clients meet a missing key rather than a null.
 */
#include "mirbex/api_types/channel.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::channel {

MIRBEX_RECORD(EnablePluginRequest, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(config));

MIRBEX_RECORD(DisablePluginRequest, MIRBEX_FIELD(plugin_id));

MIRBEX_RECORD(TestPluginExtraConfig, MIRBEX_FIELD(app_id).default_none(),
              MIRBEX_FIELD(app_secret).default_none(), MIRBEX_FIELD(app_token).default_none());

// No extra_config at all reads as none, which differs from an extra_config whose three members are
// all absent. Either passes here, so whether a plugin has the credentials it needs is for the code
// that runs the test to decide.
MIRBEX_RECORD(TestPluginRequest, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(token),
              MIRBEX_FIELD(extra_config).default_none());

MIRBEX_RECORD(ApprovePairingRequest, MIRBEX_FIELD(code));
MIRBEX_RECORD(RejectPairingRequest, MIRBEX_FIELD(code));

MIRBEX_RECORD(RevokeUserRequest, MIRBEX_FIELD(user_id));

MIRBEX_RECORD(SyncChannelSettingsRequest, MIRBEX_FIELD(platform));

// Nothing here ties error to a false success: the two keys are written independently, and whoever
// fills the struct keeps them consistent.
MIRBEX_RECORD(BridgeResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(message).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

MIRBEX_RECORD(TestPluginResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(bot_username).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

// credential_unreadable is written only when true, so a client must take a missing key as false;
// default_value gives the same answer when the record is read back. The record reports has_token
// and has no field for the token itself, which keeps the token out of status replies.
MIRBEX_RECORD(PluginStatusResponse, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(type), MIRBEX_FIELD(name),
              MIRBEX_FIELD(enabled), MIRBEX_FIELD(status).omit_when_none(),
              MIRBEX_FIELD(last_connected).omit_when_none(), MIRBEX_FIELD(created_at),
              MIRBEX_FIELD(updated_at), MIRBEX_FIELD(connected), MIRBEX_FIELD(has_token),
              MIRBEX_FIELD(bot_username).omit_when_none(), MIRBEX_FIELD(active_users),
              MIRBEX_FIELD(credential_unreadable).default_value().only_when_true(),
              MIRBEX_FIELD(last_error).omit_when_none());

MIRBEX_RECORD(PluginStatusChangedPayload, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(status));

MIRBEX_RECORD(PairingRequestResponse, MIRBEX_FIELD(code), MIRBEX_FIELD(platform_user_id),
              MIRBEX_FIELD(platform_type), MIRBEX_FIELD(display_name).omit_when_none(),
              MIRBEX_FIELD(requested_at), MIRBEX_FIELD(expires_at));

// Carries the fields of PairingRequestResponse except requested_at, under the same keys, so a
// client can treat both alike. Keep the spellings in step when one of them changes.
MIRBEX_RECORD(PairingRequestedPayload, MIRBEX_FIELD(code), MIRBEX_FIELD(platform_user_id),
              MIRBEX_FIELD(platform_type), MIRBEX_FIELD(display_name).omit_when_none(),
              MIRBEX_FIELD(expires_at));

MIRBEX_RECORD(ChannelUserResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(platform_user_id),
              MIRBEX_FIELD(platform_type), MIRBEX_FIELD(display_name).omit_when_none(),
              MIRBEX_FIELD(authorized_at), MIRBEX_FIELD(last_active).omit_when_none());

MIRBEX_RECORD(UserAuthorizedPayload, MIRBEX_FIELD(id), MIRBEX_FIELD(platform_user_id),
              MIRBEX_FIELD(platform_type), MIRBEX_FIELD(display_name).omit_when_none());

// A session may have no conversation, workspace or chat yet; each of those keys is then missing,
// and clients should not count on them.
MIRBEX_RECORD(ChannelSessionResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(user_id), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(conversation_id).omit_when_none(), MIRBEX_FIELD(workspace).omit_when_none(),
              MIRBEX_FIELD(chat_id).omit_when_none(), MIRBEX_FIELD(created_at), MIRBEX_FIELD(last_activity));

}  // namespace mirbex::api_types::channel
