/*
 * Answers the HTTP requests about extensions. The list handlers ask the registry held in the
 * router state and turn its entries into JSON or typed responses; the enable and disable handlers
 * pass the change on to it and translate its errors. The two permission handlers share one lookup,
 * so an unknown extension name gets the same answer from both. The asset handler takes the
 * extension's folder from the registry, then resolves and reads the requested file on the blocking
 * pool. The function at the end binds the handlers to their paths.
 */
#include "mirbex/extension/routes.hpp"

#include <sys/stat.h>

#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/api_types/extension.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/extension/asset_paths.hpp"
#include "mirbex/extension/contribution_records.hpp"
#include "mirbex/extension/permission.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::extension {

namespace {

using api_types::extension::DisableExtensionRequest;
using api_types::extension::EnableExtensionRequest;
using api_types::extension::ExtensionSummaryResponse;
using api_types::extension::GetI18nRequest;
using api_types::extension::GetPermissionsRequest;
using api_types::extension::GetRiskLevelRequest;
using api_types::extension::PermissionDetailResponse;
using api_types::extension::PermissionSummaryResponse;
using http::Result;
using http::RouteContext;
using State = ExtensionRouterState;

// The text a unit enumeration serialises to; empty when it is no string.
template <class E>
std::string enum_to_string(E value) {
  // Goes through the record writer, so the text equals what the same value reads as inside a
  // written record.
  const Json json = common::record::write_json(value);
  return json.is_string() ? json.get<std::string>() : std::string();
}

// An empty list gives the JSON value [] and not null, because the result starts out as an array.
// The order of the items is kept.
template <class T, class F>
Json array_of(const std::vector<T>& items, F&& to_json) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

asio::awaitable<Result<std::vector<ExtensionSummaryResponse>>> get_loaded_extensions(State state,
                                                                                     RouteContext&) {
  std::vector<ExtensionSummaryResponse> out;
  for (auto& s : state.registry.get_loaded_extensions()) {
    // The source goes out as text, so a value that doesn't serialise to a string reaches the
    // client as "".
    out.push_back(ExtensionSummaryResponse{std::move(s.name), std::move(s.version), std::move(s.display_name),
                                           std::move(s.description), s.enabled, enum_to_string(s.source)});
  }
  co_return out;
}

asio::awaitable<Result<Json>> get_themes(State state, RouteContext&) {
  const auto themes = state.registry.get_themes();
  // Taken once, before the loop, so that the records of one answer all carry the same time.
  const std::int64_t now = common::now_ms();
  co_return array_of(themes, [now](const ResolvedTheme& t) { return theme_record(t, now); });
}

asio::awaitable<Result<Json>> get_assistants(State state, RouteContext&) {
  co_return array_of(state.registry.get_assistants(), assistant_record);
}

asio::awaitable<Result<Json>> get_acp_adapters(State state, RouteContext& ctx) {
  // The record builder needs the kind of caller, which is why this handler uses the request
  // context that the plain lists ignore. get_mcp_servers does the same.
  const auto caller = auth::caller_kind(ctx.request());
  co_return array_of(state.registry.get_acp_adapters(),
                     [caller](const ResolvedAcpAdapter& a) { return acp_adapter_record(a, caller); });
}

asio::awaitable<Result<Json>> get_agents(State state, RouteContext&) {
  co_return array_of(state.registry.get_agents(), agent_record);
}

asio::awaitable<Result<Json>> get_mcp_servers(State state, RouteContext& ctx) {
  const auto caller = auth::caller_kind(ctx.request());
  // The servers are fetched before the clock is read, so the time handed to the records is not
  // earlier than the list itself.
  const auto servers = state.registry.get_mcp_servers();
  const std::int64_t now = common::now_ms();
  co_return array_of(servers,
                     [caller, now](const ResolvedMcpServer& s) { return mcp_server_record(s, caller, now); });
}

asio::awaitable<Result<Json>> get_skills(State state, RouteContext&) {
  co_return array_of(state.registry.get_skills(), skill_record);
}

asio::awaitable<Result<Json>> get_channel_plugins(State state, RouteContext&) {
  co_return array_of(state.registry.get_channel_plugins(), channel_plugin_record);
}

// Both lists go out as in-memory JSON values, whose objects keep their keys
// in byte order (the record writer would keep declaration order).
asio::awaitable<Result<Json>> get_settings_tabs(State state, RouteContext&) {
  co_return common::record::write_json(state.registry.get_settings_tabs());
}

asio::awaitable<Result<Json>> get_webui(State state, RouteContext&) {
  co_return common::record::write_json(state.registry.get_webui());
}

asio::awaitable<Result<Json>> get_agent_activity(State, RouteContext&) { co_return Json::object(); }

asio::awaitable<Result<ExtensionTranslations>> get_i18n(State state, RouteContext&, GetI18nRequest body) {
  co_return state.registry.get_i18n_for_locale(body.locale);
}

// Tells two cases apart that look alike to a client: an unknown name is a not-found error, while a
// known extension whose manifest has no permissions section gives a default ExtPermissions and so
// still gets a summary and a risk level.
Result<ExtPermissions> declared_permissions(const State& state, const std::string& name) {
  auto extension = state.registry.get_extension_by_name(name);
  if (!extension) return std::unexpected(common::ApiError::NotFound("Extension not found: " + name));
  return extension->manifest.permissions.value_or(ExtPermissions{});
}

// Answers with three views of the same declaration: the declaration as JSON, the overall risk
// level, and one detail row for each permission in the summary. The rows keep the order of the
// summary.
asio::awaitable<Result<PermissionSummaryResponse>> get_permissions(State state, RouteContext&,
                                                                   GetPermissionsRequest body) {
  auto declared = declared_permissions(state, body.name);
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  const auto summary = build_permission_summary(*declared);
  PermissionSummaryResponse out;
  // Written from the declaration itself, not from the summary, so a client sees what the manifest
  // asks for next to how it was rated.
  out.permissions = common::record::write_json(*declared);
  out.risk_level = enum_to_string(summary.risk_level);
  for (const auto& row : summary.permissions) {
    out.details.push_back(
        PermissionDetailResponse{row.permission, enum_to_string(row.level), row.description});
  }
  co_return out;
}

asio::awaitable<Result<Json>> get_risk_level(State state, RouteContext&, GetRiskLevelRequest body) {
  auto declared = declared_permissions(state, body.name);
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  Json out = Json::object();
  // The key is spelled out here because the answer is built by hand; renaming it changes what
  // clients receive.
  out["riskLevel"] = enum_to_string(risk_level_of(*declared));
  co_return out;
}

asio::awaitable<Result<>> enable_extension(State state, RouteContext&, EnableExtensionRequest body) {
  std::expected<void, ExtensionError> done;
  // The name is moved into the call, so nothing after this line may read it, not even to build an
  // error text.
  done = co_await state.registry.enable_extension(std::move(body.name));
  if (!done) co_return std::unexpected(to_api_error(std::move(done.error())));
  co_return Result<>{};
}

asio::awaitable<Result<>> disable_extension(State state, RouteContext&, DisableExtensionRequest body) {
  std::expected<void, ExtensionError> done;
  // Both the name and the reason are moved away here and must not be used below.
  done = co_await state.registry.disable_extension(std::move(body.name), std::move(body.reason));
  if (!done) co_return std::unexpected(to_api_error(std::move(done.error())));
  co_return Result<>{};
}

// ---- assets ----

// What the blocking part of an asset request found: the file's canonical
// path and bytes, or the error to answer.
struct AssetLookup {
  // When this is set, the path and the bytes are left empty, so it has to be checked before either
  // is used.
  std::optional<common::ApiError> error;
  std::filesystem::path path;
  std::string bytes;
};

// Only a file or folder that doesn't exist becomes "not found"; other codes, such as permission
// denied, become an internal error.
common::ApiError io_error(const std::error_code& code) {
  return map_asset_lookup_error(ExtensionError::io(code), code == std::errc::no_such_file_or_directory);
}

// What the file at `path` is when it is neither a regular file nor a
// folder ("fifo", "socket", "device"); null otherwise.
const char* special_file_kind(const std::filesystem::path& path) {
  struct stat st {};
  // A file that has gone by now also gives null, and the caller then falls back to the error of
  // the failed read.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  return nullptr;
}

// Resolves and reads one asset, blocking. The order matters: the root is resolved first, then the
// requested text is normalised, then the joined path is resolved with its links, and only a result
// below the root is read. Each step that fails fills in the error and returns at once.
AssetLookup look_up_asset(const std::filesystem::path& folder, const std::string& name,
                          const std::string& requested) {
  AssetLookup out;
  std::error_code ec;
  // The comparison further down works on resolved paths. If the folder were reached through a
  // link, say /data leading to /mnt/data, an unresolved root would never be a prefix of the
  // resolved file and every asset would be refused.
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) {
    out.error = io_error(ec);
    return out;
  }
  // Judges the text of the request alone, before the file it names is looked up on disk.
  const auto relative = normalize_relative_asset_path(requested);
  if (!relative) {
    out.error = common::ApiError::Forbidden("Asset path escapes extension root: " + name + "/" + requested);
    return out;
  }
  const auto file = std::filesystem::canonical(root / *relative, ec);
  if (ec) {
    out.error = io_error(ec);
    return out;
  }
  // Catches what the text can't show. A link logo.png in the folder that leads to /srv/other.png
  // passes the normalising, but resolves to a path outside the root and is answered as forbidden.
  if (!common::lies_under(file, root)) {
    out.error = common::ApiError::Forbidden("Asset path escapes extension root: " + file.string());
    return out;
  }
  bool missing = false;
  auto bytes = detail::read_file_capped(file, kMaxAssetBytes, &missing);
  if (!bytes) {
    // Asked only after the read has failed, to choose the answer: a pipe, socket or device is
    // reported as not found, where the general mapping below could make it an internal error.
    if (const char* kind = special_file_kind(file)) {
      // A pipe, socket or device holds nothing that could be served.
      common::log_event(*routes_logger(), spdlog::level::warn,
                        "refused an extension asset that is not a file",
                        {{"extension", name}, {"path", file.string()}, {"kind", kind}});
      out.error = common::ApiError::NotFound("Extension asset is not a regular file");
      return out;
    }
    out.error = map_asset_lookup_error(bytes.error(), missing);
    return out;
  }
  out.path = file;
  out.bytes = std::move(*bytes);
  return out;
}

asio::awaitable<Result<http::Response>> get_extension_asset(State state, RouteContext& ctx) {
  const std::string name = ctx.param("extension_name");
  const std::string requested = ctx.param("asset_path");
  auto extension = state.registry.get_extension_by_name(name);
  if (!extension) co_return std::unexpected(common::ApiError::NotFound("Extension not found: " + name));
  const std::filesystem::path folder(extension->directory);
  // Captures references to locals of this coroutine. They stay valid because the coroutine is
  // suspended, with its frame alive, until the blocking work is done.
  auto lookup = [&folder, &name, &requested] { return look_up_asset(folder, name, requested); };
  AssetLookup found;
  found = co_await common::async::run_blocking(lookup);
  if (found.error) co_return std::unexpected(std::move(*found.error));
  http::Response response;
  response.status = 200;
  // Chosen from the resolved path, not the requested one: a link named "icon" that leads to
  // icon.svg gets the type of icon.svg.
  response.headers.set("content-type", common::content_type_for_path(found.path));
  // Browsers and shared caches may keep an asset for 3600 seconds, so a file changed on disk can
  // show its old content for up to an hour.
  response.headers.set("cache-control", "public, max-age=3600");
  response.body = std::move(found.bytes);
  co_return response;
}

}  // namespace

// The flag wins over the error: when it is set, the error's own text is dropped and the client
// gets a fixed message.
common::ApiError map_asset_lookup_error(const ExtensionError& error, bool not_found) {
  if (not_found) return common::ApiError::NotFound("Extension asset not found");
  return common::ApiError::Internal(error.display());
}

void extension_routes(http::StateGroup<ExtensionRouterState> group) {
  // The names in braces on the asset path must match those get_extension_asset asks the context
  // for; {*asset_path} takes the rest of the path, slashes included. Handlers with a request body
  // are bound with post, even where they only read.
  group.get("/api/extensions", get_loaded_extensions)
      .get("/api/extensions/themes", get_themes)
      .get("/api/extensions/assistants", get_assistants)
      .get("/api/extensions/acp-adapters", get_acp_adapters)
      .get("/api/extensions/agents", get_agents)
      .get("/api/extensions/mcp-servers", get_mcp_servers)
      .get("/api/extensions/skills", get_skills)
      .get("/api/extensions/channel-plugins", get_channel_plugins)
      .get("/api/extensions/settings-tabs", get_settings_tabs)
      .get("/api/extensions/{extension_name}/assets/{*asset_path}", get_extension_asset)
      .get("/api/extensions/webui", get_webui)
      .get("/api/extensions/agent-activity", get_agent_activity)
      .post("/api/extensions/i18n", get_i18n)
      .post("/api/extensions/permissions", get_permissions)
      .post("/api/extensions/risk-level", get_risk_level)
      .post("/api/extensions/enable", enable_extension)
      .post("/api/extensions/disable", disable_extension);
}

}  // namespace mirbex::extension
