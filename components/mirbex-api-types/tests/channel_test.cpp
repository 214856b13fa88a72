/*
 * Covers the channel plugin, pairing, user and session records: requests are read from text, and
 * replies and event payloads are written. Replies go through `as_text`, which keeps the record's
 * own key order, while event payloads go through `as_value_text`, which sorts keys at all depths.
 * In both forms an absent optional field is left out, whereas a request read back shows it as
 * null.
 */
#include "mirbex/api_types/channel.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::channel {
namespace {

using namespace testing;

TEST(ChannelRequests, Read) {
  // `config` may hold any JSON value, so null satisfies it and only a missing key is an error; a
  // nested object passes through with its numbers unchanged. In `extra_config` the secret is
  // masked while `app_id` stays readable, and an absent `app_token` is written as null, not as a
  // mask. Types are not converted: a pairing code given as the number 123456 is refused although
  // its digits match a valid text code. The platform name is not checked while reading, so
  // "nowhere" is accepted.
  const ReadCase cases[] = {
      text_case<EnablePluginRequest>(R"({"plugin_id":"telegram"})",
                                     "error: missing field `config` at line 1 column 24"),
      // null is a configuration value, not a missing one.
      text_case<EnablePluginRequest>(R"({"plugin_id":"telegram","config":null})",
                                     R"({"plugin_id":"telegram","config":null})"),
      text_case<EnablePluginRequest>(R"(["lark",{"app_id":"a","nested":[1,2.5]}])",
                                     R"({"plugin_id":"lark","config":{"app_id":"a","nested":[1,2.5]}})"),
      text_case<DisablePluginRequest>("[]",
                                      "error: invalid length 0, expected struct DisablePluginRequest with 1 "
                                      "element at line 1 column 2"),
      // Credentials are read in the clear and written back masked.
      text_case<TestPluginRequest>(R"({"plugin_id":"telegram","token":"123456:ABCDEF"})",
                                   R"({"plugin_id":"telegram","token":"***CDEF","extra_config":null})"),
      text_case<TestPluginRequest>(
          R"({"plugin_id":"lark","token":"t","extra_config":{"app_id":"cli_1","app_secret":"s3cr3t-value"}})",
          R"({"plugin_id":"lark","token":"***","extra_config":{"app_id":"cli_1","app_secret":"***alue",)"
          R"("app_token":null}})"),
      text_case<TestPluginRequest>(R"({"plugin_id":"telegram"})",
                                   "error: missing field `token` at line 1 column 24"),
      text_case<TestPluginExtraConfig>("{}", R"({"app_id":null,"app_secret":null,"app_token":null})"),
      text_case<TestPluginExtraConfig>("[]", R"({"app_id":null,"app_secret":null,"app_token":null})"),
      text_case<ApprovePairingRequest>(R"({"code":"123456"})", R"({"code":"123456"})"),
      text_case<RejectPairingRequest>(R"({"code":123456})",
                                      "error: invalid type: integer `123456`, expected a string at line 1 "
                                      "column 14"),
      text_case<RejectPairingRequest>(
          "1",
          "error: invalid type: integer `1`, expected struct RejectPairingRequest "
          "at line 1 column 1"),
      text_case<RevokeUserRequest>(R"({"user_id":"u","user_id":"v"})",
                                   "error: duplicate field `user_id` at line 1 column 24"),
      text_case<SyncChannelSettingsRequest>(R"({"platform":"nowhere"})", R"({"platform":"nowhere"})"),
  };
  check_reads(cases);
}

TEST(ChannelReplies, Written) {
  // The two optional texts vanish when absent, so a plain success is a single key.
  EXPECT_EQ(as_text(BridgeResponse{true, std::nullopt, std::nullopt}), R"({"success":true})");
  EXPECT_EQ(as_text(BridgeResponse{false, "m", "e"}), R"({"success":false,"message":"m","error":"e"})");
  EXPECT_EQ(as_text(TestPluginResponse{true, "bot", std::nullopt}),
            R"({"success":true,"bot_username":"bot"})");

  // Five members are set and the rest keep their defaults. The false flags `enabled`, `connected`
  // and `has_token` and the zero `active_users` are still written, but `status`, `last_connected`
  // and `bot_username` are left out until they have a value. `credential_unreadable` is also left
  // out while it is false, so a client has to take its absence as false.
  PluginStatusResponse status;
  status.plugin_id = "telegram";
  status.type = "telegram";
  status.name = "Telegram";
  status.created_at = 1;
  status.updated_at = 2;
  EXPECT_EQ(as_text(status),
            R"({"plugin_id":"telegram","type":"telegram","name":"Telegram","enabled":false,"created_at":1,)"
            R"("updated_at":2,"connected":false,"has_token":false,"active_users":0})");
  // From here the optional members get values, so the payload below contains all the keys that the
  // first text lacked.
  status.enabled = true;
  status.status = "running";
  status.last_connected = 5;
  status.bot_username = "my_bot";
  status.active_users = 3;
  status.credential_unreadable = true;
  // An event payload: keys sorted, also inside the status.
  EXPECT_EQ(as_value_text(PluginStatusChangedPayload{"telegram", status}),
            R"({"plugin_id":"telegram","status":{"active_users":3,"bot_username":"my_bot","connected":false,)"
            R"("created_at":1,"credential_unreadable":true,"enabled":true,"has_token":false,)"
            R"("last_connected":5,"name":"Telegram","plugin_id":"telegram","status":"running",)"
            R"("type":"telegram","updated_at":2}})");

  // `std::nullopt` stands in the position of `display_name`, which is why that key is missing
  // between `platform_type` and `requested_at`.
  EXPECT_EQ(as_text(PairingRequestResponse{"123456", "u1", "lark", std::nullopt, 10, 600010}),
            R"({"code":"123456","platform_user_id":"u1","platform_type":"lark","requested_at":10,)"
            R"("expires_at":600010})");
  // The event has no request time, so 600010 directly follows the display name and fills
  // `expires_at`.
  EXPECT_EQ(as_value_text(PairingRequestedPayload{"123456", "u1", "lark", "Ann", 600010}),
            R"({"code":"123456","display_name":"Ann","expires_at":600010,"platform_type":"lark",)"
            R"("platform_user_id":"u1"})");
  EXPECT_EQ(
      as_text(ChannelUserResponse{"id1", "u1", "slack", "Bo", 3, std::nullopt}),
      R"({"id":"id1","platform_user_id":"u1","platform_type":"slack","display_name":"Bo","authorized_at":3})");
  // The event carries the same ids as the user reply but not the time of authorization.
  EXPECT_EQ(as_value_text(UserAuthorizedPayload{"id1", "u1", "slack", std::nullopt}),
            R"({"id":"id1","platform_type":"slack","platform_user_id":"u1"})");
  // The two empty optionals sit between the agent type and the chat id. Members are filled by
  // position, so both must be given for "chat" to land in `chat_id`.
  EXPECT_EQ(
      as_text(ChannelSessionResponse{"s", "id1", "acp", std::nullopt, std::nullopt, "chat", 1, 2}),
      R"({"id":"s","user_id":"id1","agent_type":"acp","chat_id":"chat","created_at":1,"last_activity":2})");
}

}  // namespace
}  // namespace mirbex::api_types::channel
