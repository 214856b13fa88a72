// The built-in engine agent build.

#include "mirbex/ai_agent/factory/engine.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "log.hpp"
#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/ai_agent/factory/image_key.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/ai_agent/team_guide_prompt.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_agent/bootstrap.hpp"
#include "mirbex/engine_agent/session.hpp"
#include "mirbex/engine_mcp/protocol.hpp"
#include "mirbex/mcp/session_restore.hpp"

namespace mirbex::ai_agent::factory::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void engine_build_log(spdlog::level::level_enum level, std::string_view message,
                      std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

// `second` after `first` and a blank line; `second` alone without `first`.
std::string append_with_blank_line(const std::optional<std::string>& first, std::string_view second) {
  // Presence is tested, not content: an empty but present `first` still puts the blank line in
  // front, so "" and "rules" give "\n\nrules".
  if (!first) return std::string(second);
  return *first + "\n\n" + std::string(second);
}

// A session read from disk and the count that sanitize_session_messages returned for it. The count
// goes into the load log only; build() moves the session into the engine builder.
struct SavedSession {
  engine_agent::Session session;
  std::size_t dropped = 0;
};

// The conversation's saved session from the current folder, the former one
// or the workspace's old folder, the first that loads; its history cleaned.
std::optional<SavedSession> load_saved_session(const fs::path& data_dir, const std::string& workspace,
                                               const std::string& conversation_id) {
  struct Place {
    fs::path folder;
    const char* message;
  };
  // The order sets precedence: a conversation that loads from the current folder hides an older
  // copy in the two folders after it.
  const Place places[] = {
      {mirbex_session_directory(data_dir), "Loaded existing mirbex session for resume"},
      {data_dir / kFormerSessionFolder, "Loaded session from pre-rename data dir (tolvrs-sessions)"},
      {fs::path(workspace) / ".tolvrs" / "sessions", "Loaded legacy mirbex session from workspace"},
  };
  // Each failed place overwrites this, so the closing debug line carries the error of the last
  // place tried, the workspace folder.
  std::string last_error;
  for (const auto& place : places) {
    engine_agent::SessionManager store(place.folder, 100);
    auto loaded = store.load(conversation_id);
    // Any load error, not just a missing session, moves the search on to the next place.
    if (!loaded) {
      last_error = loaded.error().message;
      continue;
    }
    SavedSession saved{std::move(*loaded), 0};
    // The cleaning edits the messages in place before the log line, so message_count is the number
    // left after it.
    saved.dropped = sanitize_session_messages(saved.session.messages);
    engine_build_log(spdlog::level::info, place.message,
                     {{"conversation_id", conversation_id},
                      {"session_id", saved.session.id},
                      {"message_count", saved.session.messages.size()},
                      {"sanitized_dropped", saved.dropped}});
    return saved;
  }
  engine_build_log(spdlog::level::debug, "No existing mirbex session found, starting fresh",
                   {{"conversation_id", conversation_id}, {"error", last_error}});
  return std::nullopt;
}

}  // namespace

// Returns true only when the rename was done. A false covers three cases: something already stands
// at the current path, there is no former folder to move, or the rename failed.
bool move_former_session_folder(const fs::path& data_dir) {
  const fs::path current = mirbex_session_directory(data_dir);
  const fs::path former = data_dir / kFormerSessionFolder;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the current path counts as
  // taken and stops the move. A status that cannot be read stops it too, since its type is then
  // not not_found.
  if (fs::symlink_status(current, ec).type() != fs::file_type::not_found) return false;
  // Looking up a missing path can leave an error in ec, and the next condition reads ec as well as
  // the type.
  ec.clear();
  if (fs::symlink_status(former, ec).type() == fs::file_type::not_found || ec) return false;
  fs::rename(former, current, ec);
  // A failed move loses nothing: load_saved_session also looks in the former folder.
  if (ec) {
    engine_build_log(
        spdlog::level::warn,
        "\xe8\xbf\x81\xe7\xa7\xbb tolvrs-sessions \xe2\x86\x92 mirbex-cli-sessions \xe5\xa4\xb1\xe8\xb4\xa5,"
        "\xe5\x9b\x9e\xe9\x80\x80\xe5\x88\xb0\xe8\xaf\xbb\xe6\x97\xa7\xe7\x9b\xae\xe5\xbd\x95",
        {{"error", ec.message()}});
    return false;
  }
  return true;
}

namespace {

// The guide bridge's tools, when the conversation's guide server is still
// that bridge (a stored or snapshot server of its name may have taken its
// place) and its tool list reads: the bridge then starts at its first call.
engine_mcp::McpKnownTools known_guide_tools(const McpServerMap& servers, std::string_view bridge_program,
                                            const std::shared_ptr<const Json>& tools_list) {
  // Every early return hands back this empty map, which means that no tool list is known ahead and
  // the bridge gets no special start.
  engine_mcp::McpKnownTools known;
  const auto guide = servers.find(std::string(kGuideServerName));
  if (!tools_list || guide == servers.end()) return known;
  const auto& server = guide->second;
  // All three must match what resolve_mcp_servers builds for the bridge: stdio, this program, and
  // the subcommand as the sole argument. A server with no args at all differs from the one-element
  // list and fails as well.
  if (server.transport != engine_config::TransportType::Stdio || server.command != bridge_program ||
      server.args != std::vector<std::string>{std::string(kGuideSubcommand)})
    return known;
  auto listed = engine_mcp::read_tools_list_result(*tools_list);
  if (!listed) {
    engine_build_log(spdlog::level::warn, "guide_mcp: its tool list does not read; it starts with the others",
                     {{"error", listed.error()}});
    return known;
  }
  // The key is the name the bridge has in the server map, so the list can be matched to its
  // server.
  known.emplace(kGuideServerName, std::move(listed->tools));
  return known;
}

}  // namespace

asio::awaitable<std::expected<AgentInstance, AgentError>> build(
    MirbexSessionBuildContext context, common::ProviderWithModel provider, std::string conversation_id,
    std::string workspace_path, bool /*workspace_custom*/, std::shared_ptr<const AgentFactoryDeps> deps) {
  // A reference into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across every co_await below.
  auto& extra = context.extra;
  // 1, 2: the system prompt and the guide server of a solo conversation.
  std::optional<std::string> system_prompt = extra.system_prompt;
  // The prompt grows in a fixed order: the conversation's own prompt, then the preset rules, then
  // the team guide added in step 8. Absent parts leave no gap.
  if (extra.preset_rules) system_prompt = append_with_blank_line(system_prompt, *extra.preset_rules);
  extra.preset_rules.reset();
  if (!extra.team_mcp_stdio_config && !extra.guide_mcp_config && !context.team_binding &&
      deps->guide_mcp_config) {
    // This has to come before resolve_mcp_servers, which adds the guide bridge only when both the
    // guide config and a backend are set; hence the default backend below.
    extra.guide_mcp_config = deps->guide_mcp_config;
    if (!extra.backend) extra.backend = "mirbex";
  }

  // 3 to 7: MCP servers.
  McpServerMap servers = resolve_mcp_servers(extra, conversation_id, deps->self_executable);
  std::vector<SessionMcpServer> snapshot = extra.session_mcp_servers;
  // Each distinct stdio command is resolved once per build.
  CommandResolutions resolutions;
  // Without a repository no stored servers are added and the snapshot is merged just as the
  // conversation holds it.
  if (deps->mcp_server_repository) {
    McpServerMap stored;
    stored = co_await load_user_mcp_servers(deps->mcp_server_repository, extra.mcp_server_ids,
                                            conversation_id, deps->events, &resolutions);
    // try_emplace keeps what is there, so a stored server cannot replace a bridge of the same
    // name. The snapshot merge further down does replace entries, which gives it the last word
    // over both.
    for (auto& [name, server] : stored) servers.try_emplace(name, std::move(server));
    snapshot = co_await mcp::session_restore::restore_session_snapshot(*deps->mcp_server_repository, snapshot,
                                                                       conversation_id);
  }
  co_await merge_session_snapshot_mcp_servers(servers, std::move(snapshot), conversation_id, deps->events,
                                              &resolutions);
  {
    const ImageKeySource image_keys(deps->provider_repository, deps->data_key,
                                    deps->image_usage_token ? *deps->image_usage_token : std::string(),
                                    deps->server_port, deps->mcp_server_repository);
    // Runs after the merge so that it works on the final set of servers, whichever source each
    // came from.
    co_await apply_to_engine_servers(image_keys, servers, conversation_id);
  }
  // Only a missing working directory is filled in; one that is already set stays. Servers reached
  // by URL start no process here and are passed over.
  for (auto& [name, server] : servers)
    if (server.transport == engine_config::TransportType::Stdio && !server.cwd) server.cwd = workspace_path;

  // 8: the team-mode guide of a solo conversation.
  if (!extra.team_mcp_stdio_config && extra.guide_mcp_config) {
    const std::string backend = extra.backend.value_or("mirbex");
    if (is_solo_team_guide_backend(backend))
      system_prompt = append_with_blank_line(system_prompt, build_solo_team_guide_prompt(backend));
  }
  if (!servers.empty()) {
    std::string names;
    // The comma goes before every name but the first: servers a and b give "a,b".
    for (const auto& [name, server] : servers) names += (names.empty() ? "" : ",") + name;
    engine_build_log(
        spdlog::level::info, "Injecting MCP servers into mirbex session",
        {{"conversation_id", conversation_id}, {"mcp_count", servers.size()}, {"mcp_names", names}});
  }

  // 10 to 13: the provider in engine terms.
  if (!deps->provider_repository)
    co_return std::unexpected(AgentError::internal("Failed to load provider config: no provider repository"));
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // the row exists. The first failure is reported as an internal error, an unknown id as a bad
  // request.
  std::expected<std::optional<db::Provider>, db::DbError> found = std::optional<db::Provider>{};
  found = co_await deps->provider_repository->find_by_id(provider.provider_id);
  if (!found)
    co_return std::unexpected(
        AgentError::internal("Failed to load provider config: " + found.error().to_string()));
  if (!*found)
    co_return std::unexpected(AgentError::bad_request("Provider '" + provider.provider_id + "' not found"));
  // Refers into `found`, which stays in the frame, so it can still be read after the later
  // suspensions.
  const db::Provider& stored = **found;
  auto api_key = common::decrypt_string(stored.api_key_encrypted, deps->data_key);
  if (!api_key) co_return std::unexpected(AgentError::internal(api_key.error().display()));
  // An empty use_model counts as not set and falls back to the provider's model.
  const std::string model =
      provider.use_model && !provider.use_model->empty() ? *provider.use_model : provider.model;

  MirbexResolvedConfig resolved;
  // The mapped provider comes first because the URL and compat step takes it as input.
  resolved.provider = map_mirbex_provider(stored.platform, model, stored.model_protocols);
  auto url =
      resolve_mirbex_url_and_compat(stored.platform, stored.base_url, resolved.provider, stored.is_full_url);
  resolved.base_url = std::move(url.base_url);
  resolved.compat = std::move(url.compat);
  if (stored.platform == "bedrock") resolved.bedrock = resolve_bedrock_config(stored.bedrock_config);
  resolved.model = model;
  resolved.api_key = std::move(*api_key);

  // 14, 15: the session folder moved once, the saved session found.
  const fs::path data_dir = deps->data_dir;
  std::optional<SavedSession> saved;
  // Captures locals by reference, which holds because the call below is awaited before the frame
  // goes on. The move runs before the load, so moved sessions are found in the current folder; its
  // result can be ignored since the load also reads the former one.
  auto find_session = [&] {
    (void)move_former_session_folder(data_dir);
    saved = load_saved_session(data_dir, workspace_path, conversation_id);
  };
  co_await common::async::run_blocking(find_session);

  // 16, 17: the rest of the configuration.
  resolved.context_window = extra.context_window;
  // The conversation's own value wins over the provider's limit. A negative limit is skipped
  // because the cast to unsigned would turn -1 into 18446744073709551615.
  if (!resolved.context_window && stored.context_limit && *stored.context_limit >= 0)
    resolved.context_window = static_cast<std::uint64_t>(*stored.context_limit);
  // Zero means not set and leaves the default of the resolved configuration.
  if (extra.max_tokens != 0) resolved.max_tokens = extra.max_tokens;
  resolved.max_turns = extra.max_turns.value_or(kDefaultMaxTurns);
  resolved.system_prompt = std::move(system_prompt);
  resolved.session_mode = extra.session_mode;
  resolved.mcp_servers = std::move(servers);
  resolved.sessions_dir = mirbex_session_directory(data_dir);
  resolved.extra_skill_dirs = extra_skill_dirs_of(deps->work_dir, conversation_id, extra.created_by);
  resolved.remote_origin = extra.created_by == "remote";

  // 18: token usage.
  std::optional<AgentTokenUsage> token_usage;
  // Usage is recorded under the stored provider's id and name and the model chosen above, not
  // under the raw request fields.
  if (deps->token_usage)
    token_usage.emplace(deps->token_usage, conversation_id, stored.id, stored.name, model);

  // 19: the engine and its agent.
  AgentRuntime runtime(conversation_id, workspace_path, kEngineEventCapacity);
  auto output = std::make_shared<BackendOutputSink>(runtime);
  auto config = resolve_task_config(resolved);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // These three are copied now because the configuration is moved into the builder just below,
  // while they are needed after the build.
  const std::string provider_name = config->provider;
  const bool auto_approve_all = config->tools.auto_approve;
  const std::vector<std::string> allow_list = config->tools.allow_list;
  engine_agent::AgentBootstrap builder(std::move(*config), workspace_path, output, deps->http_client);
  builder.extra_skill_dirs(resolved.extra_skill_dirs);
  // Reads the servers from `resolved`, where they were moved; the local map is no longer usable at
  // this point.
  builder.known_mcp_tools(
      known_guide_tools(resolved.mcp_servers, deps->self_executable, deps->guide_tools_list));
  // Stays at its default for a new conversation. A resumed one takes the saved total, read before
  // the session is moved into the builder, and hands it to the agent.
  engine_types::TokenUsage baseline;
  const bool resumed = saved.has_value();
  if (saved) {
    engine_build_log(spdlog::level::info, "Resuming mirbex session",
                     {{"conversation_id", conversation_id},
                      {"session_id", saved->session.id},
                      {"message_count", saved->session.messages.size()}});
    baseline = saved->session.total_usage;
    builder.resume(std::move(saved->session));
  }
  // Shared by the engine wiring and the agent manager, so both act on the same approvals;
  // `pending` is shared in the same way.
  auto approvals = std::make_shared<engine_protocol::ToolApprovalManager>();
  if (resolved.session_mode) {
    // Applied before the engine is built, so the requested mode is in place from the start.
    approvals->set_mode(mode_in_force(*resolved.session_mode));
    engine_build_log(spdlog::level::info, "Mirbex initial session mode applied",
                     {{"conversation_id", conversation_id}, {"session_mode", *resolved.session_mode}});
  }
  auto pending = std::make_shared<PendingConfirmations>();
  builder.wiring(mirbex_engine_wiring(runtime, approvals, pending));
  std::optional<std::expected<engine_agent::BootstrapOutput, engine_agent::AgentBootstrapError>> bootstrapped;
  // build() is called on an rvalue and uses the builder up, so every setting has to be made above
  // this line.
  bootstrapped.emplace(co_await std::move(builder).build());
  auto& built = *bootstrapped;
  if (!built)
    co_return std::unexpected(AgentError::internal("Agent bootstrap failed: " + built.error().message));
  engine_agent::AgentEngine engine = std::move(built->engine);
  // A resumed session already has its files, so only a new one is initialised.
  if (!resumed) {
    // The new session's files are written and synced on the blocking pool,
    // as the saved one is found: not on the loop that serves the other
    // conversations' turns.
    std::expected<void, engine_agent::SessionError> started;
    auto start_session = [&] { started = engine.init_session(provider_name, workspace_path, conversation_id); };
    co_await common::async::run_blocking(start_session);
    // A failed start is logged but does not fail the build: the conversation runs on, without
    // persistence.
    if (!started)
      engine_build_log(spdlog::level::err, "Failed to init session, continuing without persistence",
                       {{"conversation_id", conversation_id}, {"error", started.error().message}});
  }
  // Takes the engine as an argument, so it must be created before the engine is moved into the
  // agent's parts.
  auto unasked = UnaskedFromStart::create(auto_approve_all, allow_list, engine);
  runtime.transition_to(common::ConversationStatus::Pending);
  auto agent = MirbexAgentManager::create(
      MirbexAgentParts{std::move(engine), runtime, std::move(approvals), std::move(pending),
                       std::move(token_usage), std::move(unasked), std::move(built->mcp_managers), baseline});
  co_return AgentInstance(AgentInstance::Mirbex(std::move(agent)));
}

}  // namespace mirbex::ai_agent::factory::engine
