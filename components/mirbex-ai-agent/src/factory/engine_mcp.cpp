// The MCP servers and extra skill folders of a built-in engine agent.

#include <set>

#include "log.hpp"
#include "mirbex/ai_agent/factory/engine.hpp"
#include "mirbex/ai_agent/factory/mcp_server.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/ai_agent/team_guide_prompt.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/mcp/session_restore.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::ai_agent::factory::engine {

namespace asio = boost::asio;
namespace restore = mcp::session_restore;
using engine_config::TransportType;
using StringMap = std::map<std::string, std::string>;

namespace {

void engine_mcp_log(spdlog::level::level_enum level, std::string_view message,
                    std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

// Turns a list of pairs into a map, so a name that is repeated in the list ends up as one entry,
// and the order of the list is lost.
StringMap as_map(const std::vector<EnvPair>& pairs) { return {pairs.begin(), pairs.end()}; }

// Describes a helper process started from the given program with one argument, which selects the
// bridge. Everything else the bridge needs travels in its environment.
McpServerConfig bridge_server(std::string_view program, const char* argument, StringMap env) {
  McpServerConfig server;
  server.transport = TransportType::Stdio;
  server.command = std::string(program);
  server.args = std::vector<std::string>{argument};
  server.env = std::move(env);
  return server;
}

// Shared by the SSE and streamable HTTP cases. Command, args and env stay unset, which is how such
// an entry differs from a stdio one.
McpServerConfig url_config(TransportType transport, std::string url, StringMap headers) {
  McpServerConfig server;
  server.transport = transport;
  server.url = std::move(url);
  server.headers = std::move(headers);
  return server;
}

// Turns a stored row into an engine server, or an error text that load_user_mcp_servers logs
// before it skips the row. Parameters are taken by value so that they live in the coroutine frame
// across the launch resolution.
asio::awaitable<std::expected<McpServerConfig, std::string>> row_to_mcp_server_config(
    db::McpServerRow row, std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> events,
    CommandResolutions* resolutions) {
  auto parsed = parse_transport_config(row.transport_config);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // The pointers this returns point into `parsed`, so they can be used only while it lives.
  const auto member = [&config = *parsed](const char* name) { return member_of(config, name); };
  // Looked up once for both URL transports. For a stdio row it is normally null, which does no
  // harm as that branch never reads it.
  const Json* url = member("url");
  if (row.transport_type == "sse") {
    if (url == nullptr || !url->is_string()) co_return std::unexpected(std::string("sse: missing url"));
    co_return url_config(TransportType::Sse, url->get<std::string>(),
                         as_map(string_members(member("headers"))));
  }
  // Both spellings in stored rows lead to the same engine transport.
  if (row.transport_type == "http" || row.transport_type == "streamable_http") {
    if (url == nullptr || !url->is_string()) co_return std::unexpected(std::string("http: missing url"));
    co_return url_config(TransportType::StreamableHttp, url->get<std::string>(),
                         as_map(string_members(member("headers"))));
  }
  if (row.transport_type == "stdio") {
    const Json* command = member("command");
    if (command == nullptr || !command->is_string())
      co_return std::unexpected(std::string("stdio: missing command"));
    co_return co_await ensure_stdio_launch(command->get<std::string>(), string_elements(member("args")),
                                           as_map(string_members(member("env"))), std::move(conversation_id),
                                           std::move(events), resolutions);
  }
  co_return std::unexpected("unsupported transport_type: " + row.transport_type);
}

// The counterpart of row_to_mcp_server_config for entries kept with the conversation. These are
// already typed, so the checks are for empty strings instead of missing JSON members.
asio::awaitable<std::expected<McpServerConfig, std::string>> session_server_to_mcp_server_config(
    SessionMcpServer entry, std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> events,
    CommandResolutions* resolutions) {
  using namespace api_types::agent_build_extra;
  if (auto* stdio = std::get_if<SessionMcpStdio>(&entry.transport)) {
    if (stdio->command.empty()) co_return std::unexpected(std::string("stdio: missing command"));
    co_return co_await ensure_stdio_launch(stdio->command, stdio->args, stdio->env,
                                           std::move(conversation_id), std::move(events), resolutions);
  }
  if (auto* http = std::get_if<SessionMcpHttp>(&entry.transport)) {
    if (http->url.empty()) co_return std::unexpected(std::string("http: missing url"));
    co_return url_config(TransportType::StreamableHttp, http->url, http->headers);
  }
  if (auto* sse = std::get_if<SessionMcpSse>(&entry.transport)) {
    if (sse->url.empty()) co_return std::unexpected(std::string("sse: missing url"));
    co_return url_config(TransportType::Sse, sse->url, sse->headers);
  }
  // The last alternative is taken without a test: a further type added to the variant would make
  // std::get throw here until it gets its own branch.
  const auto& streamable = std::get<SessionMcpStreamableHttp>(entry.transport);
  if (streamable.url.empty()) co_return std::unexpected(std::string("streamable_http: missing url"));
  co_return url_config(TransportType::StreamableHttp, streamable.url, streamable.headers);
}

// Gives a view of what a server starts or connects to, for comparison. The result borrows strings
// and pointers from `server` and must not outlive it.
restore::LaunchTarget target_of(const McpServerConfig& server) {
  // Static, so that the pointer handed out for a server without args stays valid after the return.
  static const std::vector<std::string> kNoArgs;
  switch (server.transport) {
    case TransportType::Stdio:
      return restore::StdioTarget{server.command ? std::string_view(*server.command) : std::string_view(),
                                  server.args ? &*server.args : &kNoArgs,
                                  server.env ? &*server.env : nullptr};
    case TransportType::StreamableHttp:
      return restore::HttpTarget{server.url ? std::string_view(*server.url) : std::string_view()};
    case TransportType::Sse:
      return restore::SseTarget{server.url ? std::string_view(*server.url) : std::string_view()};
  }
  // Reached only for a transport value outside the three cases, as each of them returns.
  return restore::Unreadable{};
}

// The stored names with the stored values, a stored empty value giving way to
// the snapshot's non-empty one; a stored empty map leaves the snapshot's.
void adopt_map(std::optional<StringMap>& snapshot, const std::optional<StringMap>& stored) {
  // With nothing stored there is nothing to adopt, and the snapshot keeps its own values.
  if (!stored || stored->empty()) return;
  // Built from the stored names alone, so names found only in the snapshot are dropped. Stored {A:
  // "", B: "s"} with snapshot {A: "x", B: "y", C: "z"} gives {A: "x", B: "s"}.
  StringMap out;
  for (const auto& [name, value] : *stored) {
    std::string chosen = value;
    if (chosen.empty() && snapshot) {
      const auto own = snapshot->find(name);
      if (own != snapshot->end() && !own->second.empty()) chosen = own->second;
    }
    out.emplace(name, std::move(chosen));
  }
  snapshot = std::move(out);
}

}  // namespace

McpServerMap resolve_mcp_servers(const MirbexBuildExtra& extra, std::string_view conversation_id,
                                 std::string_view bridge_program) {
  McpServerMap servers;
  // Without a program to start there can be no bridge, so neither config has an effect.
  if (bridge_program.empty()) return servers;
  // The bridges are this server's own executable: a program named in the
  // conversation's stored settings is never run.
  if (const auto& team = extra.team_mcp_stdio_config) {
    // The team bridge and the guide bridge exclude each other: with a team config the guide branch
    // is not even looked at.
    servers.emplace("mirbex-team", bridge_server(bridge_program, "mcp-team-stdio",
                                                 {{"TEAM_MCP_PORT", std::to_string(team->port)},
                                                  {"TEAM_MCP_TOKEN", team->token},
                                                  {"TEAM_AGENT_SLOT_ID", team->slot_id}}));
  } else if (const auto& guide = extra.guide_mcp_config;
             guide && extra.backend && is_solo_team_guide_backend(*extra.backend)) {
    // The token is made from the guide's token together with the conversation and user ids, and
    // the same ids go into the environment, with a missing user as "" in both places, so the two
    // agree. The subcommand is passed on as a C string, so the constant must end in a null
    // character.
    servers.emplace(kGuideServerName,
                    bridge_server(bridge_program, kGuideSubcommand.data(),
                                  {{"MIRBEX_MCP_PORT", std::to_string(guide->port)},
                                   {"MIRBEX_MCP_TOKEN", guide_caller_token(guide->token, conversation_id,
                                                                           extra.user_id.value_or(""))},
                                   {"MIRBEX_MCP_BACKEND", *extra.backend},
                                   {"MIRBEX_MCP_CONVERSATION_ID", std::string(conversation_id)},
                                   {"MIRBEX_MCP_USER_ID", extra.user_id.value_or("")}}));
  }
  return servers;
}

// Resolves a command into a program that can be started and merges the result with the configured
// args and environment. Both converters above end here for stdio servers; a failed resolution
// comes back as an error text and no server is made.
asio::awaitable<std::expected<McpServerConfig, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> events,
    CommandResolutions* resolutions) {
  // Held in the frame while resolve() runs, since that call gets only a raw pointer. It stays null
  // when there is no one to report events to.
  std::shared_ptr<const ProgressReporter> reporter;
  if (events) reporter = conversation_runtime_reporter(events, conversation_id);
  // Used only when the caller passes no shared set; its results then last for this one call.
  CommandResolutions own;
  CommandResolutions::Result resolved = std::unexpected(std::string());
  resolved =
      co_await (resolutions != nullptr ? *resolutions : own).resolve(std::move(command), reporter.get());
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  McpServerConfig server;
  server.transport = TransportType::Stdio;
  server.command = common::text::utf8_lossy(resolved->program);
  std::vector<std::string> all_args;
  // The resolver's own arguments come first and the configured ones after them: ["run.js"] and
  // ["--port", "1"] become ["run.js", "--port", "1"]. The other order would hand the configured
  // arguments to the launcher.
  for (const auto& arg : resolved->args) all_args.push_back(common::text::utf8_lossy(arg));
  all_args.insert(all_args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  server.args = std::move(all_args);
  // For a name set on both sides the resolver's value replaces the configured one.
  for (auto& [name, value] : resolved->env) env.insert_or_assign(name, std::move(value));
  server.env = std::move(env);
  co_return server;
}

asio::awaitable<McpServerMap> load_user_mcp_servers(
    std::shared_ptr<const db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selection, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> events, CommandResolutions* resolutions) {
  McpServerMap out;
  std::expected<std::vector<db::McpServerRow>, db::DbError> rows = std::vector<db::McpServerRow>{};
  rows = co_await repository->list();
  // A failed query costs the conversation its stored servers but not the build: the empty map is
  // returned.
  if (!rows) {
    const auto error = rows.error().to_string();
    engine_mcp_log(spdlog::level::warn, "user_mcp: list() failed; skipping injection",
                   {{"conversation_id", conversation_id}, {"error", error}});
    co_return out;
  }
  for (auto& row : *rows) {
    if (!selects_stored_server(row, selection)) continue;
    // Id and name are copied first because the row is moved into the conversion, and both the
    // warning and the map key need them afterwards.
    const std::string id = row.id;
    std::string name = row.name;
    std::expected<McpServerConfig, std::string> converted = std::unexpected(std::string());
    converted = co_await row_to_mcp_server_config(std::move(row), conversation_id, events, resolutions);
    if (!converted) {
      engine_mcp_log(spdlog::level::warn, "user_mcp: failed to convert row; skipping",
                     {{"conversation_id", conversation_id},
                      {"server_id", id},
                      {"server_name", name},
                      {"error", converted.error()}});
      // One bad row is left out and the rest still load.
      continue;
    }
    // If two rows share a name, the later one in the list wins, the reverse of the snapshot merge,
    // which keeps the first.
    out.insert_or_assign(std::move(name), std::move(*converted));
  }
  co_return out;
}

// Puts the snapshot's servers over those already collected. `servers` is held by reference across
// suspensions, so the caller must keep the map alive and unchanged until the merge is awaited to
// its end.
asio::awaitable<void> merge_session_snapshot_mcp_servers(McpServerMap& servers,
                                                         std::vector<SessionMcpServer> snapshot,
                                                         std::string conversation_id,
                                                         std::shared_ptr<realtime::EventBroadcaster> events,
                                                         CommandResolutions* resolutions) {
  std::set<std::string, std::less<>> seen;
  for (auto& entry : snapshot) {
    // The name is taken before the conversion is tried, so a first entry that then fails still
    // shuts out a later one of the same name.
    if (!seen.insert(entry.name).second) {
      engine_mcp_log(spdlog::level::debug,
                     "session_mcp: duplicate name in session snapshot; keeping the first",
                     {{"conversation_id", conversation_id}, {"server_name", entry.name}});
      continue;
    }
    // Copied for the same reason as in load_user_mcp_servers: the entry is moved away by the next
    // call.
    const std::string id = entry.id;
    std::string name = entry.name;
    std::expected<McpServerConfig, std::string> converted = std::unexpected(std::string());
    converted =
        co_await session_server_to_mcp_server_config(std::move(entry), conversation_id, events, resolutions);
    if (!converted) {
      engine_mcp_log(spdlog::level::warn, "session_mcp: failed to convert session snapshot; skipping",
                     {{"conversation_id", conversation_id},
                      {"server_id", id},
                      {"server_name", name},
                      {"error", converted.error()}});
      // The map is not touched on this path, so a server of that name collected earlier stays in
      // force.
      continue;
    }
    const auto existing = servers.find(name);
    if (existing != servers.end()) {
      // Must run before the assignment below, which overwrites the entry that the values are read
      // from. On false the snapshot entry still takes the place, with only its own environment and
      // headers.
      if (!adopt_repo_secrets(*converted, existing->second))
        engine_mcp_log(
            spdlog::level::warn,
            "session_mcp: the snapshot entry starts something other than the server of its name; it is "
            "launched without that server's credentials",
            {{"conversation_id", conversation_id}, {"server_name", name}});
      existing->second = std::move(*converted);
      engine_mcp_log(spdlog::level::debug, "session_mcp: session snapshot overrides repo-backed MCP config",
                     {{"conversation_id", conversation_id}, {"server_name", name}});
    } else {
      servers.emplace(std::move(name), std::move(*converted));
    }
  }
}

// Fills the snapshot's environment and headers from the stored server, but only when both lead to
// the same launch target; otherwise returns false and leaves the snapshot as it was. This keeps
// stored values from reaching a different program or address that merely uses the same name.
bool adopt_repo_secrets(McpServerConfig& snapshot, const McpServerConfig& stored) {
  if (snapshot.transport != stored.transport) return false;
  // A stdio server's environment is left out of the comparison: the one
  // launched is the stored server's (adopt_map), not the snapshot's.
  auto snapshot_target = target_of(snapshot);
  auto stored_target = target_of(stored);
  // Cleared on both sides, since a null on one side alone could itself count as a difference.
  for (auto* target : {&snapshot_target, &stored_target}) {
    if (auto* stdio = std::get_if<restore::StdioTarget>(target)) stdio->env = nullptr;
  }
  if (!restore::same_launch_target(snapshot_target, stored_target)) return false;
  // Servers built in this code have either an environment or headers, never both; for the map that
  // is absent, adopt_map returns at once.
  adopt_map(snapshot.env, stored.env);
  adopt_map(snapshot.headers, stored.headers);
  return true;
}

std::vector<std::filesystem::path> extra_skill_dirs_of(const std::filesystem::path& work_dir,
                                                       std::string_view conversation_id,
                                                       const std::optional<std::string>& created_by) {
  // An absent created_by also differs from "remote", so it gives no extra folders.
  if (created_by != "remote") return {};
  const auto dir = common::remote_skill_link_dir(work_dir, conversation_id);
  // With the error code is_directory does not throw: a missing or unreadable folder simply gives
  // an empty list.
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return {};
  return {*dir};
}

}  // namespace mirbex::ai_agent::factory::engine
