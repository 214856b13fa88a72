#pragma once
// The table of chat platforms: one row per platform, read by every place
// where the platforms differ. A row holds the platform's type and wire name
// ("telegram", as stored and sent), the names people see (the placeholder of
// the plugin list, the default name of a stored plugin), the label of its
// conversations' names, the form its replies take, where the fields of a
// credential test land in its credentials, its host settings with their
// environment variables, how its plugin is made, and the source its
// conversations are stored with, written out.
//
// A new platform is its folder under src/plugins/ and its row in
// src/plugins/platforms.cpp (with the include of its plugin header):
//
//   {.type = PluginType::Slack, .name = "slack", .display_name = "Slack",
//    .bot_name = "Slack Bot", .log_label = "slack", .format = bridge::slack_mrkdwn,
//    .credentials = {.token = &PluginCredentials::bot_token,
//                    .app_token = &PluginCredentials::app_token},
//    .hosts = {{"slack_api", "MIRBEX_SLACK_API_URL", "https://slack.com"}},
//    .make = make_slack, .source = common::ConversationSource::Slack,
//    .edit_throttle_ms = 1000},
//
// Nothing else switches on the platform. The type is a number of the row's
// own: the named members of PluginType are the built-in ones, and a row may
// use any other value (a test's scripted platform does). The source is
// stored with each conversation, so it is one of ConversationSource's named
// members.
//
// A platform that is not built in (a test's scripted one) joins the table
// for as long as its registration lives (add_platform); the built-in rows
// are there for the whole process. A row found through the table stays
// valid while it is in it.

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/error.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/enums.hpp"

namespace mirbex::channel {

class ChannelPlugin;
struct PluginDeps;

// One host a platform's plugin talks to: its key in PlatformHosts, the
// environment variable that points it elsewhere (a loopback stand-in), and
// the public default (scheme and host, a path where the platform needs one,
// no trailing "/").
struct HostSetting {
  std::string_view key;
  std::string_view env;
  std::string_view default_url;
};

// Where the fields of a credential test request land in the platform's
// credentials (none: the field is not used).
using CredentialSlot = std::optional<std::string> PluginCredentials::*;
struct CredentialFields {
  CredentialSlot token = &PluginCredentials::token;
  CredentialSlot app_id = nullptr;
  CredentialSlot app_secret = nullptr;
  CredentialSlot app_token = nullptr;
};

// How the bridge relays a turn's reply: one message edited as the reply
// grows, or whole replies (the platform cannot edit: the reply goes when
// the turn ends, with a notice while it takes long, media that do not fit
// wait for the chat's continuation keyword, and each reply answers the
// message it replies to).
enum class ReplyStyle : std::uint8_t { Edited, Whole };

using PlatformFactory = std::function<std::unique_ptr<ChannelPlugin>(const PluginDeps&)>;

struct Platform {
  PluginType type{};
  // The wire name: the plugin id, the stored type, the pairing's platform.
  std::string_view name;
  // The placeholder of the plugin list ("WeChat").
  std::string_view display_name;
  // The default name of its stored plugin row ("WeChat Bot").
  std::string_view bot_name;
  // The first part of its conversations' names ("wx").
  std::string_view log_label;
  // The form its replies take.
  bridge::ReplyFormat format = nullptr;
  CredentialFields credentials;
  std::vector<HostSetting> hosts;
  PlatformFactory make;
  common::ConversationSource source = common::ConversationSource::Mirbex;
  // The parse mode its replies carry (Telegram: HTML).
  std::optional<ParseMode> parse_mode;
  // The least time between two edits of one reply.
  std::uint64_t edit_throttle_ms = 500;
  ReplyStyle replies = ReplyStyle::Edited;
  // Whether a message the plugin sent is in its chat once the send returned
  // (WeCom: a stream shows once the platform took its first frame, which the
  // send does not wait for). The held edit of one that may not be counts as
  // landing at the bottom, as a new message, for the order of its chat.
  bool sent_is_shown = true;
  // A skill its conversations start with ("weixin-file-send"); empty: none.
  std::string_view conversation_skill;
};

// The row of a type or of a wire name (exact match); none when no platform
// has it.
const Platform* find_platform(PluginType type);
const Platform* find_platform(std::string_view name);
// Every row: the built-in ones in their order, then those added.
std::vector<const Platform*> all_platforms();

// What the bridge reads of a type's row: its reply style, the parse mode its
// replies carry and whether a message sent is shown at once (edited, none,
// shown, for a type without a row).
ReplyStyle reply_style_of(PluginType type);
std::optional<ParseMode> parse_mode_of(PluginType type);
bool sent_is_shown(PluginType type);

// A row added to the table; the row leaves the table when this ends.
class PlatformRegistration {
 public:
  PlatformRegistration() = default;
  PlatformRegistration(PlatformRegistration&& other) noexcept;
  PlatformRegistration& operator=(PlatformRegistration&& other) noexcept;
  PlatformRegistration(const PlatformRegistration&) = delete;
  PlatformRegistration& operator=(const PlatformRegistration&) = delete;
  ~PlatformRegistration();

 private:
  friend std::expected<PlatformRegistration, ChannelError> add_platform(Platform row);
  explicit PlatformRegistration(std::list<Platform>::iterator row) : row_(row), held_(true) {}
  void release();
  std::list<Platform>::iterator row_;
  bool held_ = false;
};

// Adds a platform that is not built in. A type or a wire name that a row
// already has is refused (invalid configuration).
std::expected<PlatformRegistration, ChannelError> add_platform(Platform row);

}  // namespace mirbex::channel
