/*
 * Holds the table of chat platforms and answers lookups by type or name, from a fixed built-in
 * list followed by rows added at run time. Each row carries a factory that builds the plugin from
 * PluginDeps, along with its credential fields, hosts and display traits. Added rows sit in one
 * process-wide list behind a shared mutex; add_platform hands back a PlatformRegistration that
 * owns its row and erases it when released or destroyed. PlatformHosts starts from the default
 * URLs of the rows present when it is constructed, and the factories read their addresses from it.
 */
#include "mirbex/channel/platforms.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mirbex/channel/plugins/platform.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "plugins/dingtalk/plugin.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/lark/plugin.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/wecom/plugin.hpp"
#include "plugins/weixin/plugin.hpp"

namespace mirbex::channel {
namespace {

using common::ConversationSource;
using Creds = PluginCredentials;

plugins::PlatformDeps platform_deps_of(const PluginDeps& deps) {
  return plugins::PlatformDeps{.http = deps.http, .hosts = deps.hosts, .clock = deps.clock};
}

std::unique_ptr<ChannelPlugin> make_telegram(const PluginDeps& deps) {
  return std::make_unique<plugins::telegram::TelegramPlugin>(platform_deps_of(deps));
}

std::unique_ptr<ChannelPlugin> make_lark(const PluginDeps& deps) {
  plugins::lark::LarkPluginDeps lark;
  lark.http_client = deps.http;
  // An empty host, which get also returns for an unknown key, leaves the default of LarkPluginDeps
  // in place instead of overwriting it.
  if (const auto& host = deps.hosts.get("lark_host"); !host.empty()) lark.host = host;
  return std::make_unique<plugins::lark::LarkPlugin>(std::move(lark));
}

std::unique_ptr<ChannelPlugin> make_dingtalk(const PluginDeps& deps) {
  plugins::dingtalk::DingtalkPluginDeps dingtalk;
  dingtalk.http_client = deps.http;
  if (const auto& host = deps.hosts.get("dingtalk_host"); !host.empty()) dingtalk.host = host;
  return std::make_unique<plugins::dingtalk::DingtalkPlugin>(std::move(dingtalk));
}

}  // namespace

// Every call makes a new object, so plugins share account contexts only when the same pointer is
// put into the deps of each.
std::shared_ptr<plugins::weixin::AccountContexts> weixin_account_contexts() {
  return std::make_shared<plugins::weixin::AccountContexts>();
}

namespace {

// Unlike the Lark and DingTalk factories, this one passes both base URLs on as they are, even when
// empty.
std::unique_ptr<ChannelPlugin> make_weixin(const PluginDeps& deps) {
  return std::make_unique<plugins::weixin::WeixinPlugin>(
      plugins::weixin::WeixinSettings{.http = deps.http,
                                      .api_base = deps.hosts.get("weixin_api_base"),
                                      .cdn_base = deps.hosts.get("weixin_cdn_base"),
                                      .media_dir = deps.media_dir,
                                      .user_authorized = deps.user_authorized,
                                      .clock = deps.clock,
                                      .contexts = deps.weixin_contexts});
}

std::unique_ptr<ChannelPlugin> make_slack(const PluginDeps& deps) {
  return std::make_unique<plugins::slack::SlackPlugin>(platform_deps_of(deps));
}

std::unique_ptr<ChannelPlugin> make_discord(const PluginDeps& deps) {
  return std::make_unique<plugins::discord::DiscordPlugin>(platform_deps_of(deps));
}

std::unique_ptr<ChannelPlugin> make_wecom(const PluginDeps& deps) {
  return std::make_unique<plugins::wecom::WecomPlugin>(
      plugins::wecom::WecomEndpoint{.url = deps.hosts.get("wecom_ws_url"), .clock = deps.clock});
}

// clang-format off
// The built-in platforms, in the order of their types.
const std::vector<Platform>& builtin_platforms() {
  // Built once, on the first call, and constant afterwards, which is why readers take no lock and
  // may keep pointers to these rows. The credentials are pointers to members that map common slots
  // onto each platform's own fields: the token slot is client_id for DingTalk and bot_id for
  // WeCom.
  static const std::vector<Platform> rows = {
      {.type = PluginType::Telegram, .name = "telegram", .display_name = "Telegram", .bot_name = "Telegram Bot",
       .log_label = "tg", .format = bridge::telegram_html,
       .credentials = {.token = &Creds::token},
       .hosts = {{"telegram_api", "MIRBEX_TELEGRAM_API_URL", "https://api.telegram.org"}},
       .make = make_telegram, .source = ConversationSource::Telegram, .parse_mode = ParseMode::Html},
      {.type = PluginType::Lark, .name = "lark", .display_name = "Lark", .bot_name = "Lark Bot",
       .log_label = "lark", .format = bridge::markdown_without_html,
       .credentials = {.token = &Creds::token, .app_id = &Creds::app_id, .app_secret = &Creds::app_secret},
       .hosts = {{"lark_host", "MIRBEX_LARK_HOST", "https://open.feishu.cn"}},
       .make = make_lark, .source = ConversationSource::Lark},
      {.type = PluginType::Dingtalk, .name = "dingtalk", .display_name = "DingTalk", .bot_name = "DingTalk Bot",
       .log_label = "ding", .format = bridge::markdown_without_html,
       .credentials = {.token = &Creds::client_id, .app_secret = &Creds::client_secret},
       .hosts = {{"dingtalk_host", "MIRBEX_DINGTALK_HOST", "https://api.dingtalk.com"}},
       .make = make_dingtalk, .source = ConversationSource::Dingtalk},
      {.type = PluginType::Weixin, .name = "weixin", .display_name = "WeChat", .bot_name = "WeChat Bot",
       .log_label = "wx", .format = bridge::plain_text,
       .credentials = {.token = &Creds::bot_token, .app_id = &Creds::account_id},
       .hosts = {{"weixin_api_base", "MIRBEX_WEIXIN_API_URL", "https://ilinkai.weixin.qq.com"},
                 {"weixin_cdn_base", "MIRBEX_WEIXIN_CDN_URL", "https://novac2c.cdn.weixin.qq.com/c2c"}},
       .make = make_weixin, .source = ConversationSource::Weixin,
       .replies = ReplyStyle::Whole, .conversation_skill = "weixin-file-send"},
      {.type = PluginType::Slack, .name = "slack", .display_name = "Slack", .bot_name = "Slack Bot",
       .log_label = "slack", .format = bridge::slack_mrkdwn,
       .credentials = {.token = &Creds::bot_token, .app_token = &Creds::app_token},
       .hosts = {{"slack_api", "MIRBEX_SLACK_API_URL", "https://slack.com"}},
       .make = make_slack, .source = ConversationSource::Slack, .edit_throttle_ms = 1000},
      {.type = PluginType::Discord, .name = "discord", .display_name = "Discord", .bot_name = "Discord Bot",
       .log_label = "discord", .format = bridge::markdown_without_html,
       .credentials = {.token = &Creds::bot_token},
       .hosts = {{"discord_api", "MIRBEX_DISCORD_API_URL", "https://discord.com"}},
       .make = make_discord, .source = ConversationSource::Discord, .edit_throttle_ms = 1200},
      {.type = PluginType::Wecom, .name = "wecom", .display_name = "WeCom", .bot_name = "WeCom Bot",
       .log_label = "wecom", .format = bridge::markdown_without_html,
       .credentials = {.token = &Creds::bot_id, .app_secret = &Creds::secret},
       .hosts = {{"wecom_ws_url", "MIRBEX_WECOM_WS_URL", "wss://openws.work.weixin.qq.com"}},
       .make = make_wecom, .source = ConversationSource::Wecom, .sent_is_shown = false},
  };
  return rows;
}
// clang-format on

// The rows added to the built-in ones, each while its registration lives.
struct AddedPlatforms {
  std::shared_mutex mutex;
  // A list, because adding or erasing one row leaves iterators and addresses of the others valid.
  // Registrations keep an iterator and lookups hand out row pointers, and a vector would break
  // both when it grows.
  std::list<Platform> rows;
};

AddedPlatforms& added_platforms() {
  static AddedPlatforms added;
  return added;
}

// Returns the first matching row, or null. The lock covers the search but not the use of the
// result, so a pointer to an added row is good only while its registration lives. `match` may run
// under the shared lock and must not add or release a platform.
template <class Match>
const Platform* find_row(const Match& match) {
  for (const auto& row : builtin_platforms()) {
    if (match(row)) return &row;
  }
  auto& added = added_platforms();
  std::shared_lock hold(added.mutex);
  for (const auto& row : added.rows) {
    if (match(row)) return &row;
  }
  return nullptr;
}

}  // namespace

const Platform* find_platform(PluginType type) {
  return find_row([type](const Platform& row) { return row.type == type; });
}

const Platform* find_platform(std::string_view name) {
  return find_row([name](const Platform& row) { return row.name == name; });
}

// A type without a row is treated as Edited, so callers need no null check of their own.
ReplyStyle reply_style_of(PluginType type) {
  const Platform* row = find_platform(type);
  return row != nullptr ? row->replies : ReplyStyle::Edited;
}

// Empty both for an unknown type and for a row that has no parse mode.
std::optional<ParseMode> parse_mode_of(PluginType type) {
  const Platform* row = find_platform(type);
  return row != nullptr ? row->parse_mode : std::nullopt;
}

// An unknown type counts as shown; a row has to say false to opt out, as WeCom's does.
bool sent_is_shown(PluginType type) {
  const Platform* row = find_platform(type);
  return row == nullptr || row->sent_is_shown;
}

// A snapshot of pointers: built-in rows in table order, then added rows in the order they were
// added. The list does not follow later changes, and an added row's pointer ends with its
// registration.
std::vector<const Platform*> all_platforms() {
  std::vector<const Platform*> out;
  for (const auto& row : builtin_platforms()) out.push_back(&row);
  auto& added = added_platforms();
  std::shared_lock hold(added.mutex);
  for (const auto& row : added.rows) out.push_back(&row);
  return out;
}

std::expected<PlatformRegistration, ChannelError> add_platform(Platform row) {
  // Sharing either the type or the name is a clash, since each is a lookup key. A row with an
  // unused type but the name "slack" is refused.
  auto taken = [&row](const Platform& other) { return other.type == row.type || other.name == row.name; };
  // Reads `row` by reference, so it may be called only before the row is moved into the list.
  auto refused = [&row] {
    return ChannelError::invalid_config("platform '" + std::string(row.name) + "' is already in the table");
  };
  if (std::ranges::any_of(builtin_platforms(), taken)) return std::unexpected(refused());
  auto& added = added_platforms();
  // Held exclusively from the check to the insertion, so two threads adding the same platform
  // cannot both find it free.
  std::unique_lock hold(added.mutex);
  if (std::ranges::any_of(added.rows, taken)) return std::unexpected(refused());
  added.rows.push_back(std::move(row));
  return PlatformRegistration(std::prev(added.rows.end()));
}

// Clearing the source's held_ hands over ownership, so exactly one of the two objects erases the
// row.
PlatformRegistration::PlatformRegistration(PlatformRegistration&& other) noexcept
    : row_(other.row_), held_(std::exchange(other.held_, false)) {}

PlatformRegistration& PlatformRegistration::operator=(PlatformRegistration&& other) noexcept {
  // Without this test, self-assignment would release the row and lose it. In a real assignment the
  // row held so far is erased before the other is taken over.
  if (this != &other) {
    release();
    row_ = other.row_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

PlatformRegistration::~PlatformRegistration() { release(); }

// Does nothing when no row is held, so repeated calls and moved-from objects are harmless. It
// takes the exclusive lock itself and must not be called by a thread that already holds the
// table's mutex.
void PlatformRegistration::release() {
  if (!held_) return;
  held_ = false;
  auto& added = added_platforms();
  std::unique_lock hold(added.mutex);
  added.rows.erase(row_);
}

// ---- PlatformHosts ----

PlatformHosts::PlatformHosts() {
  for (const Platform* platform : all_platforms()) {
    // emplace keeps the first value of a key, so if two platforms use the same key, the earlier
    // row's default stands. Platforms added after construction are not picked up.
    for (const auto& setting : platform->hosts) urls_.emplace(setting.key, setting.default_url);
  }
}

PlatformHosts::PlatformHosts(std::initializer_list<std::pair<std::string_view, std::string>> settings)
    : PlatformHosts() {
  // Runs after the delegated constructor has filled in the defaults, so these settings replace
  // them; for a key given twice, the last one wins.
  for (const auto& [key, url] : settings) set(key, url);
}

const std::string& PlatformHosts::get(std::string_view key) const {
  // Static so that the returned reference stays valid when the key is unknown.
  static const std::string kNone;
  const auto it = urls_.find(key);
  return it != urls_.end() ? it->second : kNone;
}

// Accepts keys that no platform declares, and stores an empty URL as given rather than going back
// to the default.
void PlatformHosts::set(std::string_view key, std::string url) {
  urls_.insert_or_assign(std::string(key), std::move(url));
}

}  // namespace mirbex::channel
