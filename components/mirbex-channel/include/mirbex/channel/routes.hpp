#pragma once
// The HTTP face of the chat channels: the eleven routes under /api/channel
// (plugins, pairings, users, sessions, settings sync), the Weixin login
// stream, and the conversion of channel errors into replies. The application
// mounts both groups behind the authentication layer; no handler reads the
// current user.
//
// Failures of the plugin actions (enable, disable, test) are no HTTP errors:
// they answer 200 with `success` false and the error's display text inside
// `data`. Other channel errors convert as channel_error_to_api_error says.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/channel_settings.hpp"
#include "mirbex/channel/error.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/channel/weixin_login.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::db {
class IChannelRepository;
}
namespace mirbex::extension {
class ExtensionRegistry;
struct ResolvedChannelPlugin;
}  // namespace mirbex::extension
namespace mirbex::api_types::channel {
struct TestPluginRequest;
}

namespace mirbex::channel {

// What every channel handler works with; copying it copies the handles.
struct ChannelRouterState {
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<PairingService> pairing_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<const db::IChannelRepository> channel_repo;
  // New instances for enabling and for credential tests.
  std::shared_ptr<const PluginFactory> plugin_factory;
  std::shared_ptr<channel_settings::ChannelSettingsService> settings_service;
  // Channel plugins contributed by enabled extensions (none: no extensions).
  std::shared_ptr<const extension::ExtensionRegistry> extension_registry;
};

// The state of the login stream: the flow it starts per request, the group
// those flows run in, and the silence after which a keep-alive comment goes
// out.
struct WeixinLoginRouteState {
  std::shared_ptr<WeixinLoginFlow> flow;
  std::shared_ptr<common::async::TaskGroup> tasks;
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

inline constexpr std::chrono::seconds kLoginKeepAlive{15};

// GET/POST /api/channel/{plugins,plugins/enable,plugins/disable,plugins/test,
// pairings,pairings/approve,pairings/reject,users,users/revoke,sessions,
// settings/sync}.
void channel_routes(http::StateGroup<ChannelRouterState> group);
// GET /api/channel/weixin/login: server-sent events "qr", "scanned", "done",
// "error"; ":" after each silence of `keep_alive`.
void weixin_login_route(http::StateGroup<WeixinLoginRouteState> group);

// The channel error as an HTTP error: the kind's own text (not its display
// text) in the variant of the kind; the database kind through
// db::db_error_to_api_error; the JSON kind as internal "JSON error: ...".
common::ApiError channel_error_to_api_error(const ChannelError& error);

// The first channel plugin contribution of an enabled extension whose id is
// `plugin_id`.
std::optional<extension::ResolvedChannelPlugin> resolve_extension_channel_plugin(
    const std::shared_ptr<const extension::ExtensionRegistry>& registry, const std::string& plugin_id);

// The configuration of an extension plugin from the request's `config`
// (an object: InvalidConfig "Extension plugin config must be an object"
// otherwise): keys named by a credential field go to the credentials, the
// rest (over the config fields' defaults) to the options.
ChannelResult<PluginConfig> build_extension_config(const extension::ResolvedChannelPlugin& plugin,
                                                   const Json& config);
// The credentials of a platform's test from the token and the extra values,
// each where the platform's row puts it (a type without a row: the token as
// the token).
PluginConfig build_test_config(const api_types::channel::TestPluginRequest& request);
ChannelResult<PluginConfig> build_extension_test_config(const extension::ResolvedChannelPlugin& plugin,
                                                        const api_types::channel::TestPluginRequest& request);

}  // namespace mirbex::channel
