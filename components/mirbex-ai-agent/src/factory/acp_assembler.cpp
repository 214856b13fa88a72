// The MCP servers and the session parameters of an ACP agent.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "log.hpp"
#include "mirbex/ai_agent/factory/acp.hpp"
#include "mirbex/ai_agent/factory/image_key.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/ai_agent/team_guide_prompt.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/session_restore.hpp"

namespace mirbex::ai_agent::factory::acp {

namespace asio = boost::asio;
namespace restore = mcp::session_restore;
using api_types::agent_build_extra::SessionMcpHttp;
using api_types::agent_build_extra::SessionMcpSse;
using api_types::agent_build_extra::SessionMcpStdio;
using api_types::agent_build_extra::SessionMcpStreamableHttp;

namespace {

void acp_mcp_log(spdlog::level::level_enum level, std::string_view message,
                 std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

std::vector<EnvPair> sorted_pairs(const std::map<std::string, std::string>& map) {
  return {map.begin(), map.end()};  // a std::map is in byte order already
}

bool transport_accepted(std::string_view transport_type, const McpCapabilityFlags& flags) {
  if (transport_type == "stdio") return flags.stdio;
  if (transport_type == "http" || transport_type == "streamable_http") return flags.http;
  if (transport_type == "sse") return flags.sse;
  return false;
}

std::string_view snapshot_transport_type(const SessionMcpServer& entry) {
  return std::visit(
      [](const auto& transport) -> std::string_view {
        using T = std::decay_t<decltype(transport)>;
        if constexpr (std::is_same_v<T, SessionMcpStdio>) return "stdio";
        if constexpr (std::is_same_v<T, SessionMcpHttp>) return "http";
        if constexpr (std::is_same_v<T, SessionMcpSse>) return "sse";
        return "streamable_http";
      },
      entry.transport);
}

// Both entries' launch targets as the stored-secret comparison reads them.
// A stdio entry's environment is left out: the entry that is launched takes
// the stored server's environment (adopt_pairs), not the snapshot's.
bool same_target(const AcpMcpServer& snapshot, const AcpMcpServer& stored) {
  if (snapshot.kind != stored.kind) return false;
  if (snapshot.kind == AcpMcpServer::Kind::Stdio) {
    return restore::same_launch_target(restore::StdioTarget{snapshot.command, &snapshot.args},
                                       restore::StdioTarget{stored.command, &stored.args});
  }
  if (snapshot.kind == AcpMcpServer::Kind::Http)
    return restore::same_launch_target(restore::HttpTarget{snapshot.url}, restore::HttpTarget{stored.url});
  return restore::same_launch_target(restore::SseTarget{snapshot.url}, restore::SseTarget{stored.url});
}

// The stored names with the stored values; where a stored value is empty,
// the snapshot's first non-empty value of that name.
std::vector<EnvPair> adopt_pairs(const std::vector<EnvPair>& snapshot, const std::vector<EnvPair>& stored) {
  std::vector<EnvPair> out;
  out.reserve(stored.size());
  for (const auto& [name, value] : stored) {
    std::string chosen = value;
    if (chosen.empty()) {
      const auto own = std::find_if(snapshot.begin(), snapshot.end(), [&](const EnvPair& pair) {
        return pair.first == name && !pair.second.empty();
      });
      if (own != snapshot.end()) chosen = own->second;
    }
    out.emplace_back(name, std::move(chosen));
  }
  return out;
}

AcpMcpServer url_server(AcpMcpServer::Kind kind, std::string name, std::string url,
                        std::vector<EnvPair> headers) {
  AcpMcpServer server;
  server.kind = kind;
  server.name = std::move(name);
  server.url = std::move(url);
  server.headers = std::move(headers);
  return server;
}

asio::awaitable<std::expected<AcpMcpServer, std::string>> stdio_server(std::string name, std::string command,
                                                                       std::vector<std::string> args,
                                                                       std::vector<EnvPair> env,
                                                                       CommandResolutions* resolutions) {
  std::expected<StdioLaunch, std::string> launch = std::unexpected(std::string());
  launch = co_await ensure_stdio_launch(std::move(command), std::move(args), std::move(env), resolutions);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  AcpMcpServer server;
  server.kind = AcpMcpServer::Kind::Stdio;
  server.name = std::move(name);
  server.command = std::move(launch->program);
  server.args = std::move(launch->args);
  server.env = std::move(launch->env);
  co_return server;
}

}  // namespace

McpCapabilityFlags capability_flags_of(const AgentMetadata& entry) {
  if (!entry.handshake.agent_capabilities) return McpCapabilityFlags{};
  return mcp::session_injection::parse_acp_mcp_capabilities(*entry.handshake.agent_capabilities);
}

std::vector<EnvPair> parse_headers(const Json* value) {
  auto headers = string_members(value);
  std::sort(headers.begin(), headers.end(),
            [](const EnvPair& a, const EnvPair& b) { return a.first < b.first; });
  return headers;
}

asio::awaitable<std::expected<AcpMcpServer, std::string>> row_to_sdk_mcp_server(
    db::McpServerRow row, CommandResolutions* resolutions) {
  auto parsed = parse_transport_config(row.transport_config);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const auto member = [&config = *parsed](const char* name) { return member_of(config, name); };
  const Json* url = member("url");
  if (row.transport_type == "stdio") {
    const Json* command = member("command");
    if (command == nullptr || !command->is_string())
      co_return std::unexpected(std::string("stdio: missing command"));
    auto env = parse_headers(member("env"));  // string members, sorted by name
    co_return co_await stdio_server(row.name, command->get<std::string>(), string_elements(member("args")),
                                    std::move(env), resolutions);
  }
  if (row.transport_type == "http" || row.transport_type == "streamable_http") {
    if (url == nullptr || !url->is_string()) co_return std::unexpected(std::string("http: missing url"));
    co_return url_server(AcpMcpServer::Kind::Http, row.name, url->get<std::string>(),
                         parse_headers(member("headers")));
  }
  if (row.transport_type == "sse") {
    if (url == nullptr || !url->is_string()) co_return std::unexpected(std::string("sse: missing url"));
    co_return url_server(AcpMcpServer::Kind::Sse, row.name, url->get<std::string>(),
                         parse_headers(member("headers")));
  }
  co_return std::unexpected(fmt::format("unknown transport type: {}", row.transport_type));
}

asio::awaitable<std::expected<AcpMcpServer, std::string>> session_server_to_sdk_mcp_server(
    SessionMcpServer entry, CommandResolutions* resolutions) {
  if (auto* stdio = std::get_if<SessionMcpStdio>(&entry.transport)) {
    if (stdio->command.empty()) co_return std::unexpected(std::string("stdio: missing command"));
    co_return co_await stdio_server(entry.name, stdio->command, stdio->args, sorted_pairs(stdio->env),
                                    resolutions);
  }
  if (auto* sse = std::get_if<SessionMcpSse>(&entry.transport)) {
    if (sse->url.empty()) co_return std::unexpected(std::string("sse: missing url"));
    co_return url_server(AcpMcpServer::Kind::Sse, entry.name, sse->url, sorted_pairs(sse->headers));
  }
  const auto* http = std::get_if<SessionMcpHttp>(&entry.transport);
  const auto* streamable = std::get_if<SessionMcpStreamableHttp>(&entry.transport);
  const std::string& url = http != nullptr ? http->url : streamable->url;
  const auto& headers = http != nullptr ? http->headers : streamable->headers;
  if (url.empty()) co_return std::unexpected(std::string("http: missing url"));
  co_return url_server(AcpMcpServer::Kind::Http, entry.name, url, sorted_pairs(headers));
}

asio::awaitable<std::vector<AcpMcpServer>> load_user_mcp_servers(
    std::shared_ptr<const db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> mcp_server_ids, std::string conversation_id,
    McpCapabilityFlags flags, CommandResolutions* resolutions) {
  std::vector<AcpMcpServer> out;
  std::expected<std::vector<db::McpServerRow>, db::DbError> rows = std::vector<db::McpServerRow>{};
  rows = co_await repository->list();
  if (!rows) {
    const auto error = rows.error().to_string();
    acp_mcp_log(spdlog::level::warn, "user_mcp: list() failed; skipping injection",
                {{"conversation_id", conversation_id}, {"error", error}});
    co_return out;
  }
  for (auto& row : *rows) {
    if (!selects_stored_server(row, mcp_server_ids)) continue;
    if (!transport_accepted(row.transport_type, flags)) {
      acp_mcp_log(spdlog::level::warn, "user_mcp: transport unsupported by ACP agent; skipping",
                  {{"conversation_id", conversation_id},
                   {"server_id", row.id},
                   {"server_name", row.name},
                   {"transport_type", row.transport_type}});
      continue;
    }
    const std::string id = row.id;
    const std::string name = row.name;
    std::expected<AcpMcpServer, std::string> converted = std::unexpected(std::string());
    converted = co_await row_to_sdk_mcp_server(std::move(row), resolutions);
    if (!converted) {
      acp_mcp_log(spdlog::level::warn, "user_mcp: failed to convert row; skipping",
                  {{"conversation_id", conversation_id},
                   {"server_id", id},
                   {"server_name", name},
                   {"error", converted.error()}});
      continue;
    }
    out.push_back(std::move(*converted));
  }
  if (!out.empty())
    acp_mcp_log(spdlog::level::info, "user_mcp: injected into session/new",
                {{"conversation_id", conversation_id}, {"count", out.size()}});
  co_return out;
}

std::vector<AcpMcpServer> merge_session_servers(std::vector<AcpMcpServer> stored,
                                                std::vector<AcpMcpServer> snapshot,
                                                std::string_view conversation_id) {
  const std::size_t stored_count = stored.size();
  std::set<std::string, std::less<>> seen;
  std::vector<AcpMcpServer> appended;
  for (auto& entry : snapshot) {
    if (!seen.insert(entry.name).second) {
      acp_mcp_log(spdlog::level::debug, "session_mcp: duplicate name in session snapshot; keeping the first",
                  {{"conversation_id", conversation_id}, {"server_name", entry.name}});
      continue;
    }
    const auto end = stored.begin() + static_cast<std::ptrdiff_t>(stored_count);
    const auto target = std::find_if(stored.begin(), end,
                                     [&](const AcpMcpServer& server) { return server.name == entry.name; });
    if (target == end) {
      appended.push_back(std::move(entry));
      continue;
    }
    if (same_target(entry, *target)) {
      // A stored server without variables has none to give: the entry keeps
      // its own.
      if (entry.kind == AcpMcpServer::Kind::Stdio) {
        if (!target->env.empty()) entry.env = adopt_pairs(entry.env, target->env);
      } else {
        entry.headers = adopt_pairs(entry.headers, target->headers);
      }
    } else {
      acp_mcp_log(spdlog::level::warn,
                  "session_mcp: the snapshot entry starts something other than the server of its name; it is "
                  "launched without that server's credentials",
                  {{"conversation_id", conversation_id}, {"server_name", entry.name}});
    }
    *target = std::move(entry);
  }
  stored.insert(stored.end(), std::make_move_iterator(appended.begin()),
                std::make_move_iterator(appended.end()));
  return stored;
}

std::vector<AcpMcpServer> resolve_mcp_servers(const AcpBuildExtra& extra, std::string_view conversation_id,
                                              std::vector<AcpMcpServer> servers,
                                              std::string_view bridge_program) {
  std::optional<AcpMcpServer> own;
  if (const auto& team = extra.team_mcp_stdio_config) {
    own.emplace();
    own->name = "mirbex-team";
    own->args = {"mcp-team-stdio"};
    own->env = {{"TEAM_MCP_PORT", std::to_string(team->port)},
                {"TEAM_MCP_TOKEN", team->token},
                {"TEAM_AGENT_SLOT_ID", team->slot_id}};
  } else if (const auto& guide = extra.guide_mcp_config;
             guide && extra.backend && is_solo_team_guide_backend(*extra.backend)) {
    own.emplace();
    own->name = "mirbex-team-guide";
    own->args = {"mcp-guide-stdio"};
    own->env = {
        {"MIRBEX_MCP_PORT", std::to_string(guide->port)},
        {"MIRBEX_MCP_TOKEN", guide_caller_token(guide->token, conversation_id, extra.user_id.value_or(""))},
        {"MIRBEX_MCP_BACKEND", *extra.backend},
        {"MIRBEX_MCP_CONVERSATION_ID", std::string(conversation_id)},
        {"MIRBEX_MCP_USER_ID", extra.user_id.value_or("")}};
  }
  if (!own) return servers;
  if (bridge_program.empty()) {
    acp_mcp_log(spdlog::level::warn,
                "guide_mcp: this server's executable is unknown; the bridge server is left out",
                {{"conversation_id", conversation_id}, {"server_name", own->name}});
    return servers;
  }
  // The bridge is this server's own executable: a program named in the
  // conversation's stored settings is never run.
  own->command = std::string(bridge_program);
  servers.insert(servers.begin(), std::move(*own));
  return servers;
}

asio::awaitable<std::vector<AcpMcpServer>> assemble_mcp_servers(
    const AcpBuildExtra& extra, std::string conversation_id, McpCapabilityFlags flags,
    std::shared_ptr<const AgentFactoryDeps> deps) {
  std::vector<AcpMcpServer> stored;
  std::vector<SessionMcpServer> snapshot = extra.session_mcp_servers;
  CommandResolutions resolutions;
  if (deps->mcp_server_repository) {
    stored = co_await load_user_mcp_servers(deps->mcp_server_repository, extra.mcp_server_ids,
                                            conversation_id, flags, &resolutions);
    snapshot =
        co_await restore::restore_session_snapshot(*deps->mcp_server_repository, snapshot, conversation_id);
  }
  std::vector<AcpMcpServer> converted;
  for (auto& entry : snapshot) {
    if (!transport_accepted(snapshot_transport_type(entry), flags)) {
      acp_mcp_log(
          spdlog::level::warn, "session_mcp: transport unsupported by ACP agent; skipping",
          {{"ctx.conversation_id", conversation_id}, {"server_id", entry.id}, {"server_name", entry.name}});
      continue;
    }
    const std::string id = entry.id;
    const std::string name = entry.name;
    std::expected<AcpMcpServer, std::string> server = std::unexpected(std::string());
    server = co_await session_server_to_sdk_mcp_server(std::move(entry), &resolutions);
    if (!server) {
      acp_mcp_log(spdlog::level::warn, "session_mcp: failed to convert session snapshot; skipping",
                  {{"ctx.conversation_id", conversation_id},
                   {"server_id", id},
                   {"server_name", name},
                   {"error", server.error()}});
      continue;
    }
    converted.push_back(std::move(*server));
  }
  auto merged = merge_session_servers(std::move(stored), std::move(converted), conversation_id);
  const ImageKeySource image_keys(deps->provider_repository, deps->data_key,
                                  deps->image_usage_token ? *deps->image_usage_token : std::string(),
                                  deps->server_port, deps->mcp_server_repository);
  co_await apply_to_acp_servers(image_keys, merged, conversation_id);
  co_return merged;
}

std::optional<std::string> compose_preset_context(const std::optional<std::string>& preset,
                                                  const std::optional<std::string>& backend, bool team) {
  std::optional<std::string> trimmed;
  if (preset) {
    const auto text = common::trim_white_space(*preset);
    if (!text.empty()) trimmed = std::string(text);
  }
  if (team) return trimmed;
  const std::string backend_name = backend.value_or("");
  if (!is_solo_team_guide_backend(backend_name)) return trimmed;
  auto guide = build_solo_team_guide_prompt(backend_name);
  if (!trimmed) return guide;
  return *trimmed + "\n\n" + guide;
}

namespace {

// The stored runtime state in the manager's terms; an unreadable member is
// left out with a warning.
manager::acp::PersistedSessionState persisted_from_row(const db::PersistedSessionState& row,
                                                       std::string_view conversation_id) {
  manager::acp::PersistedSessionState state;
  state.mode = row.current_mode_id;
  state.model = row.current_model_id;
  if (row.config_selections) {
    auto parsed = common::json::parse(*row.config_selections);
    if (parsed && parsed->is_object()) {
      for (const auto& [option, value] : parsed->items())
        if (value.is_string()) state.config_selections.emplace(option, value.get<std::string>());
    } else {
      acp_mcp_log(spdlog::level::warn, "stored config selections unreadable; left out",
                  {{"conversation_id", conversation_id}});
    }
  }
  if (row.context_usage) {
    auto parsed = common::json::parse(*row.context_usage);
    if (parsed)
      state.context_usage = std::move(*parsed);
    else
      acp_mcp_log(spdlog::level::warn, "stored context usage unreadable; left out",
                  {{"conversation_id", conversation_id}});
  }
  return state;
}

}  // namespace

AcpSessionParams assemble_acp_params(AcpParamsInput input) {
  AcpSessionParams params;
  auto servers = resolve_mcp_servers(input.extra, input.conversation_id, std::move(input.merged_servers),
                                     input.bridge_program);
  params.mcp_servers = Json::array();
  for (const auto& server : servers) params.mcp_servers.push_back(server.to_json());
  params.preset_context = compose_preset_context(input.extra.preset_context, input.extra.backend,
                                                 input.extra.team_mcp_stdio_config.has_value());
  params.runtime_root = input.data_dir;
  if (input.persisted_state)
    params.persisted = persisted_from_row(*input.persisted_state, input.conversation_id);
  params.conversation_id = std::move(input.conversation_id);
  params.cwd = input.workspace_path;
  params.workspace = std::move(input.workspace_path);
  params.custom_workspace = input.workspace_custom;
  params.agent = std::move(input.entry);
  params.command = std::move(input.command);
  params.extra = std::move(input.extra);
  return params;
}

}  // namespace mirbex::ai_agent::factory::acp
