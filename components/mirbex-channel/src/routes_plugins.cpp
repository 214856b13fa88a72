// The plugin routes of /api/channel: the status list with its placeholders,
// enable, disable and the credential test; extension plugins are recorded
// only (metadata-only mode).

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "log.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/routes.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes_parts.hpp"

namespace mirbex::channel {

// What the desktop client needs to render an extension plugin's form.
struct ChannelExtensionMetaView {
  // Field descriptions are held as raw Json and handed to the client as the extension declared
  // them; only build_extension_config looks inside, at "key" and "default".
  std::vector<Json> credentialFields;  // NOLINT(readability-identifier-naming): wire names
  std::vector<Json> configFields;      // NOLINT(readability-identifier-naming)
  std::optional<std::string> description;
  std::string extensionName;        // NOLINT(readability-identifier-naming)
  std::optional<std::string> icon;  // asset address

  // Copies what it needs, so the plugin can still be used or moved by the caller afterwards.
  static ChannelExtensionMetaView from(const extension::ResolvedChannelPlugin& plugin) {
    return {plugin.credential_fields, plugin.config_fields, plugin.description, plugin.extension_name,
            plugin.icon};
  }
};
MIRBEX_RECORD_DECL(ChannelExtensionMetaView);
// Empty lists and absent options leave no key; extensionName is the one key that is always
// written.
MIRBEX_RECORD(ChannelExtensionMetaView, MIRBEX_FIELD(credentialFields).omit_when_empty(),
              MIRBEX_FIELD(configFields).omit_when_empty(), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(extensionName), MIRBEX_FIELD(icon).omit_when_none());

// One entry of GET /api/channel/plugins.
struct ChannelPluginStatusView {
  // For a placeholder this equals the type, since there is no stored record with an id of its own.
  std::string plugin_id;
  std::string type;
  std::string name;
  bool enabled = false;
  std::optional<std::string> status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  bool connected = false;
  bool has_token = false;
  std::optional<std::string> bot_username;
  std::int64_t active_users = 0;
  // Has three states: true for an extension plugin, false for a built-in placeholder, and absent
  // for a built-in plugin that has a record. A reader must treat absent like false.
  std::optional<bool> is_extension;
  // Set only together with is_extension = true.
  std::optional<ChannelExtensionMetaView> extension_meta;
  // Written only when true, so a missing key means false.
  bool credential_unreadable = false;
  std::optional<std::string> last_error;

  // Leaves is_extension and extension_meta unset, because a record does not tell whether its type
  // is built in; get_plugin_status fills them in once it has looked the type up.
  static ChannelPluginStatusView from_record(const api_types::channel::PluginStatusResponse& r) {
    ChannelPluginStatusView v;
    v.plugin_id = r.plugin_id;
    v.type = r.type;
    v.name = r.name;
    v.enabled = r.enabled;
    v.status = r.status;
    v.last_connected = r.last_connected;
    v.created_at = r.created_at;
    v.updated_at = r.updated_at;
    v.connected = r.connected;
    v.has_token = r.has_token;
    v.bot_username = r.bot_username;
    v.active_users = r.active_users;
    v.credential_unreadable = r.credential_unreadable;
    v.last_error = r.last_error;
    return v;
  }
  static ChannelPluginStatusView builtin_placeholder(std::string type, std::string display_name) {
    ChannelPluginStatusView v;
    // Copied before the next line moves type away; in the other order plugin_id would take a
    // moved-from string.
    v.plugin_id = type;
    v.type = std::move(type);
    v.name = std::move(display_name);
    v.status = "stopped";
    v.is_extension = false;
    return v;
  }
  static ChannelPluginStatusView extension_placeholder(const extension::ResolvedChannelPlugin& plugin) {
    ChannelPluginStatusView v;
    v.plugin_id = plugin.id;
    // The id doubles as the type: get_plugin_status finds the contribution of a stored record by
    // comparing the record's type with this id.
    v.type = plugin.id;
    v.name = plugin.name;
    v.status = "stopped";
    v.is_extension = true;
    v.extension_meta = ChannelExtensionMetaView::from(plugin);
    return v;
  }
};
MIRBEX_RECORD_DECL(ChannelPluginStatusView);
MIRBEX_RECORD(ChannelPluginStatusView, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(type), MIRBEX_FIELD(name),
              MIRBEX_FIELD(enabled), MIRBEX_FIELD(status).omit_when_none(),
              MIRBEX_FIELD(last_connected).omit_when_none(), MIRBEX_FIELD(created_at).omit_when_none(),
              MIRBEX_FIELD(updated_at).omit_when_none(), MIRBEX_FIELD(connected), MIRBEX_FIELD(has_token),
              MIRBEX_FIELD(bot_username).omit_when_none(), MIRBEX_FIELD(active_users),
              MIRBEX_FIELD(is_extension).omit_when_none(), MIRBEX_FIELD(extension_meta).omit_when_none(),
              MIRBEX_FIELD(credential_unreadable).default_value().only_when_true(),
              MIRBEX_FIELD(last_error).omit_when_none());

namespace {

namespace asio = boost::asio;
namespace ach = api_types::channel;
using common::log_event;
using http::Result;
using http::RouteContext;
using State = ChannelRouterState;

// Built in means that the platform table has a row of this name; anything else has to come from an
// extension.
bool is_builtin_type(std::string_view type) { return find_platform(type) != nullptr; }

// Without a registry there are no contributions, and the status list then holds built-in plugins
// only.
std::vector<extension::ResolvedChannelPlugin> channel_contributions(const State& state) {
  if (!state.extension_registry) return {};
  return state.extension_registry->get_channel_plugins();
}

ach::BridgeResponse bridge_ok(std::string message) { return {true, std::move(message), std::nullopt}; }
// A failure told in the body of an ordinary answer, not as an ApiError: used when the request was
// sound but the plugin could not be started or stopped.
ach::BridgeResponse bridge_failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

// Gives an empty factory when the state has none, so the manager must be able to handle one.
PluginFactory factory_of(const State& state) {
  return state.plugin_factory ? *state.plugin_factory : PluginFactory{};
}

// Builds one view per type in three passes: stored records, then extension placeholders, then
// built-in placeholders. The later passes only fill gaps, so a placeholder never hides a record.
// If the only record is of built-in type A and an extension X is installed, the answer holds A
// from its record, X as a placeholder, and each other platform as a placeholder.
asio::awaitable<Result<std::vector<ChannelPluginStatusView>>> get_plugin_status(State state, RouteContext&) {
  ChannelResult<std::vector<ach::PluginStatusResponse>> records;
  records = co_await state.manager->get_plugin_status();
  if (!records) co_return std::unexpected(channel_error_to_api_error(records.error()));
  std::map<std::string, extension::ResolvedChannelPlugin, std::less<>> contributions;
  for (auto& plugin : channel_contributions(state))
    contributions.insert_or_assign(plugin.id, std::move(plugin));

  std::map<std::string, ChannelPluginStatusView, std::less<>> views;  // ordered by type, byte by byte
  for (const auto& record : *records) {
    auto view = ChannelPluginStatusView::from_record(record);
    if (!is_builtin_type(record.type)) {
      auto it = contributions.find(record.type);
      // Neither built in nor offered by an extension now, as when its extension was removed: the
      // record stays stored but is not listed.
      if (it == contributions.end()) continue;
      view.is_extension = true;
      view.extension_meta = ChannelExtensionMetaView::from(it->second);
    }
    // Oldest first: a later record of the same type replaces an earlier one.
    views.insert_or_assign(record.type, std::move(view));
  }
  for (const auto& [id, plugin] : contributions) {
    if (!views.contains(id)) views.emplace(id, ChannelPluginStatusView::extension_placeholder(plugin));
  }
  for (const Platform* platform : all_platforms()) {
    if (!views.contains(platform->name)) {
      views.emplace(std::string(platform->name),
                    ChannelPluginStatusView::builtin_placeholder(std::string(platform->name),
                                                                 std::string(platform->display_name)));
    }
  }
  // The map was needed for uniqueness and order; the client gets a plain list in that order.
  std::vector<ChannelPluginStatusView> out;
  out.reserve(views.size());
  for (auto& [type, view] : views) out.push_back(std::move(view));
  co_return out;
}

// Tries the extensions first, then the built-in types. A faulty request ends as an ApiError,
// whether the type, the config or a named field is at fault; a sound request whose plugin fails to
// start is answered by bridge_failed with the error's text.
asio::awaitable<Result<ach::BridgeResponse>> enable_plugin(State state, RouteContext&,
                                                           ach::EnablePluginRequest body) {
  ChannelResult<void> done;
  std::string_view failure_line = "enable plugin failed";
  if (auto plugin = resolve_extension_channel_plugin(state.extension_registry, body.plugin_id)) {
    // Built before the manager is called, so a config of the wrong shape changes nothing.
    auto config = build_extension_config(*plugin, body.config);
    if (!config) co_return std::unexpected(channel_error_to_api_error(config.error()));
    failure_line = "enable extension plugin failed";
    done = co_await state.manager->enable_extension_plugin(body.plugin_id, plugin->name, std::move(*config));
  } else if (!plugin_type_from_str(body.plugin_id)) {
    // A platform that does not exist is the request at fault, not a start
    // that failed: refused, naming the field.
    co_return std::unexpected(common::ApiError::InvalidField(
        "plugin_id", ChannelError::invalid_plugin_type(body.plugin_id).display()));
  } else {
    // Only this branch passes a factory, as a built-in plugin is really created and started; the
    // extension branch passes the plugin's name and its config.
    done = co_await state.manager->enable_plugin(body.plugin_id, std::move(body.config), factory_of(state));
  }
  // A value past its bound is the request at fault: refused, naming it.
  if (!done && done.error().field())
    co_return std::unexpected(common::ApiError::InvalidField(*done.error().field(), done.error().text()));
  if (!done) {
    // Kept in a variable because the log entry and the answer both need it; it may be moved only
    // after the log call.
    std::string text = done.error().display();
    log_event(*routes_logger(), spdlog::level::warn, failure_line,
              {{"plugin_id", body.plugin_id}, {"error", text}});
    co_return bridge_failed(std::move(text));
  }
  co_return bridge_ok("Plugin enabled");
}

asio::awaitable<Result<ach::BridgeResponse>> disable_plugin(State state, RouteContext&,
                                                            ach::DisablePluginRequest body) {
  // Only an extension plugin is looked up in the database first; a built-in id goes straight to
  // the manager, which also judges unknown ids.
  if (resolve_extension_channel_plugin(state.extension_registry, body.plugin_id)) {
    std::expected<std::optional<db::ChannelPluginRow>, db::DbError> row;
    row = co_await state.channel_repo->get_plugin(body.plugin_id);
    // The outer expected tells whether the query worked, the optional inside it whether a row
    // exists. Both have to be checked, in this order.
    if (!row) co_return std::unexpected(db::db_error_to_api_error(row.error()));
    // Never enabled: nothing to stop, write or announce.
    if (!row->has_value()) co_return bridge_ok("Plugin disabled");
  }
  ChannelResult<void> done;
  done = co_await state.manager->disable_plugin(body.plugin_id);
  if (!done) {
    std::string text = done.error().display();
    log_event(*routes_logger(), spdlog::level::warn, "disable plugin failed",
              {{"plugin_id", body.plugin_id}, {"error", text}});
    co_return bridge_failed(std::move(text));
  }
  co_return bridge_ok("Plugin disabled");
}

// Tests credentials without storing a config here. A refused credential is a result of the test
// and comes back as false with a text; an ApiError is left for requests that are at fault
// themselves.
asio::awaitable<Result<ach::TestPluginResponse>> test_plugin(State state, RouteContext&,
                                                             ach::TestPluginRequest body) {
  if (auto plugin = resolve_extension_channel_plugin(state.extension_registry, body.plugin_id)) {
    // Nothing is contacted for an extension plugin.
    auto config = build_extension_test_config(*plugin, body);
    if (!config) co_return std::unexpected(channel_error_to_api_error(config.error()));
    co_return ach::TestPluginResponse{true, std::nullopt, std::nullopt};
  }
  ChannelResult<std::optional<std::string>> tested;
  tested = co_await state.manager->test_plugin(body.plugin_id, build_test_config(body), factory_of(state));
  // Must come before the general failure below, which would otherwise turn a bad field into an
  // ordinary failed test.
  if (!tested && tested.error().field())
    co_return std::unexpected(common::ApiError::InvalidField(*tested.error().field(), tested.error().text()));
  if (!tested) co_return ach::TestPluginResponse{false, std::nullopt, tested.error().display()};
  // Hands on the optional string the manager returned; success does not depend on its being set.
  co_return ach::TestPluginResponse{true, std::move(*tested), std::nullopt};
}

}  // namespace

// Returns the first plugin with this id, or none when there is no registry or no match. The
// handlers read none as "not an extension plugin" and go on with the built-in path, so an
// extension is preferred where both would match.
std::optional<extension::ResolvedChannelPlugin> resolve_extension_channel_plugin(
    const std::shared_ptr<const extension::ExtensionRegistry>& registry, const std::string& plugin_id) {
  if (!registry) return std::nullopt;
  for (auto& plugin : registry->get_channel_plugins()) {
    if (plugin.id == plugin_id) return std::move(plugin);
  }
  return std::nullopt;
}

ChannelResult<PluginConfig> build_extension_config(const extension::ResolvedChannelPlugin& plugin,
                                                   const Json& config) {
  // A null config is refused as well, even for a plugin that declares no fields; the client has to
  // send at least {}.
  if (!config.is_object())
    return std::unexpected(ChannelError::invalid_config("Extension plugin config must be an object"));
  std::set<std::string, std::less<>> credential_keys;
  for (const auto& field : plugin.credential_fields) {
    // A declaration without a string "key" is skipped and does not fail the request. The checks
    // run left to right, and field["key"] is reached only once the key is known to exist.
    if (field.is_object() && field.contains("key") && field["key"].is_string())
      credential_keys.insert(field["key"].get<std::string>());
  }
  std::map<std::string, Json> options;
  for (const auto& field : plugin.config_fields) {
    // A field without a default is no error: it adds nothing here and appears among the options
    // only if the request gives it.
    if (!field.is_object() || !field.contains("key") || !field["key"].is_string() ||
        !field.contains("default"))
      continue;
    options.emplace(field["key"].get<std::string>(), field["default"]);  // the first default wins
  }
  PluginConfig out;
  // Runs after the defaults are in place, so that a given value replaces its default. A key that
  // no field declares is not refused; it becomes an option, so a misspelt credential key ends up
  // there too.
  for (const auto& [key, value] : config.items()) {
    if (credential_keys.contains(key)) {
      out.credentials.extra.insert_or_assign(key, value);
    } else {
      options.insert_or_assign(key, value);
    }
  }
  // With no option at all, out.config stays unset and is not an empty options object.
  if (!options.empty()) {
    PluginConfigOptions opts;
    opts.extra = std::move(options);
    out.config = std::move(opts);
  }
  return out;
}

// Puts the request's generic token, app id, app secret and app token into the credential members
// that the platform's table row names. The row holds pointers to members, so a new platform needs
// a row and no new branch here.
PluginConfig build_test_config(const ach::TestPluginRequest& request) {
  PluginConfig out;
  auto& c = out.credentials;
  // reveal() gives the plain text, and these locals and the returned config hold copies of it:
  // keep them out of logs and error texts.
  const std::string token(request.token.reveal());
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  std::optional<std::string> app_token;
  if (request.extra_config) {
    app_id = request.extra_config->app_id;
    if (request.extra_config->app_secret)
      app_secret = std::string(request.extra_config->app_secret->reveal());
    if (request.extra_config->app_token) app_token = std::string(request.extra_config->app_token->reveal());
  }
  // A type without a row takes the token as its token.
  const Platform* platform = find_platform(request.plugin_id);
  const CredentialFields fields = platform != nullptr ? platform->credentials : CredentialFields{};
  // A null pointer means that the platform has no such credential, and the value sent for it is
  // dropped. The assignments run in order: if a row names one member twice, the later value
  // stands, even an absent one.
  if (fields.token != nullptr) c.*fields.token = token;
  if (fields.app_id != nullptr) c.*fields.app_id = app_id;
  if (fields.app_secret != nullptr) c.*fields.app_secret = app_secret;
  if (fields.app_token != nullptr) c.*fields.app_token = app_token;
  return out;
}

// Turns the fixed fields of a test request into the flat object an extension config has, then
// sorts it by the same rules as enabling does. The keys are camel case here: app_id becomes
// "appId".
ChannelResult<PluginConfig> build_extension_test_config(const extension::ResolvedChannelPlugin& plugin,
                                                        const ach::TestPluginRequest& request) {
  Json config = Json::object();
  const std::string token(request.token.reveal());
  // An empty token counts as not given and leaves no key, so a default that the extension declares
  // for "token" is not overwritten by an empty string.
  if (!token.empty()) config["token"] = token;
  if (request.extra_config) {
    if (request.extra_config->app_id) config["appId"] = *request.extra_config->app_id;
    if (request.extra_config->app_secret)
      config["appSecret"] = std::string(request.extra_config->app_secret->reveal());
  }
  return build_extension_config(plugin, config);
}

// The one place where channel errors become HTTP errors; the people routes use it too. Most kinds
// send text(), the bare message; display() is used where that alone would not tell the reader what
// went wrong.
common::ApiError channel_error_to_api_error(const ChannelError& error) {
  using K = ChannelError::Kind;
  const std::string& text = error.text();
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that is not mapped yet; until then it falls through to the Internal answer at the end.
  switch (error.kind()) {
    // A pairing code alone says nothing of what is wrong with it: the
    // answer says it ("Pairing code not found: 000000").
    case K::PairingCodeNotFound:
      return common::ApiError::NotFound(error.display());
    case K::PairingCodeExpired:
    case K::PairingCodeProcessed:
      return common::ApiError::BadRequest(error.display());
    case K::PluginNotFound:
    case K::UserNotFound:
    case K::SessionNotFound:
      return common::ApiError::NotFound(text);
    case K::InvalidPluginType:
    case K::InvalidConfig:
      return common::ApiError::BadRequest(text);
    case K::PluginAlreadyRunning:
      return common::ApiError::Conflict(text);
    // The fault lies with the platform behind the server, not with the request or the server
    // itself, hence a gateway error.
    case K::ConnectionFailed:
    case K::PlatformApi:
      return common::ApiError::BadGateway(text);
    case K::UserNotAuthorized:
      return common::ApiError::Forbidden(text);
    case K::EncryptionFailed:
    case K::DecryptionFailed:
    case K::SendFailed:
      // For these three kinds the store may be the cause. When store_may_pass() holds, the answer
      // carries the store's fault and not a plain internal error, so a caller can tell the two
      // apart.
      if (error.store_may_pass()) return common::ApiError::StoreFailed(error.store_fault(), text);
      return common::ApiError::Internal(text);
    case K::Database:
      // An attached database error is mapped just as in the handlers that call the repository
      // themselves. Without one, the client gets a fixed text and the error's own text is not
      // sent.
      if (const auto* db_error = error.db_error()) return db::db_error_to_api_error(*db_error);
      return common::ApiError::Internal("Database error");
    case K::Json:
      return common::ApiError::Internal("JSON error: " + text);
  }
  return common::ApiError::Internal(error.display());
}

// The group is taken by value and then lent to channel_people_routes, so both sets of routes are
// registered on this one group and share its state.
void channel_routes(http::StateGroup<ChannelRouterState> group) {
  group.get("/api/channel/plugins", get_plugin_status)
      .post("/api/channel/plugins/enable", enable_plugin)
      .post("/api/channel/plugins/disable", disable_plugin)
      .post("/api/channel/plugins/test", test_plugin);
  channel_people_routes(group);
}

}  // namespace mirbex::channel
