// The ACP agent build.

#include "mirbex/ai_agent/factory/acp.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/cc_switch.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/async/run_blocking.hpp"

namespace mirbex::ai_agent::factory::acp {

namespace asio = boost::asio;
using manager::acp::AcpAgentManager;

namespace {

void acp_build_log(spdlog::level::level_enum level, std::string_view message,
                   std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

// The agent catalogue as the agent manager reports to it.
class RegistryCatalogPort final : public manager::acp::AcpCatalogPort {
 public:
  explicit RegistryCatalogPort(CatalogSender sender) : sender_(std::move(sender)) {}
  void send_partial(const std::string& agent_id, AgentHandshake update) override {
    sender_.send_partial(agent_id, std::move(update));
  }
  void send_auth_state(const std::string& agent_id, bool auth_failed) override {
    sender_.send(CatalogSyncMessage{CatalogSyncMessage::AuthOutcome{agent_id, auth_failed}});
  }

 private:
  CatalogSender sender_;
};

// Whether the local guide server is offered to this conversation (the
// team or guide server itself is chosen with the backend later).
void decide_guide_mcp(AcpSessionBuildContext& ctx, const AgentFactoryDeps& deps,
                      const std::string& conversation_id) {
  auto& extra = ctx.extra;
  if (extra.team_mcp_stdio_config) {
    acp_build_log(spdlog::level::debug, "guide_mcp: skipped: has team_mcp",
                  {{"ctx.conversation_id", conversation_id}});
  } else if (ctx.team_binding) {
    acp_build_log(spdlog::level::debug, "guide_mcp: skipped: conversation belongs to a team",
                  {{"ctx.conversation_id", conversation_id}});
  } else if (extra.guide_mcp_config) {
    acp_build_log(spdlog::level::debug, "guide_mcp: skipped: caller already set guide_mcp_config",
                  {{"ctx.conversation_id", conversation_id}});
  } else if (!deps.guide_mcp_config) {
    acp_build_log(spdlog::level::debug, "guide_mcp: skipped: guide server not running",
                  {{"ctx.conversation_id", conversation_id}});
  } else {
    extra.guide_mcp_config = deps.guide_mcp_config;
    acp_build_log(
        spdlog::level::info, "guide_mcp: injected into solo session",
        {{"ctx.conversation_id", conversation_id}, {"guide_mcp_port", deps.guide_mcp_config->port}});
  }
}

asio::awaitable<std::map<std::string, std::string>> claude_provider_env(const AgentFactoryDeps& deps) {
  if (deps.claude_provider_env) co_return deps.claude_provider_env();
  std::map<std::string, std::string> env;
  auto read = [&env] { env = cc_switch::read_claude_provider_env(); };
  co_await common::async::run_blocking(read);
  co_return env;
}

}  // namespace

asio::awaitable<std::expected<AgentInstance, AgentError>> build(
    AcpSessionBuildContext ctx, std::string conversation_id, std::string workspace_path,
    bool workspace_custom, std::shared_ptr<const AgentFactoryDeps> deps) {
  // 1, 2: the catalogue entry; found by id, its backend is the conversation's.
  std::optional<AgentMetadata> entry;
  if (deps->agent_registry) {
    if (ctx.extra.agent_id) {
      entry = deps->agent_registry->get(*ctx.extra.agent_id);
      if (entry) ctx.extra.backend = entry->backend;
    } else if (ctx.extra.backend) {
      entry = deps->agent_registry->find_builtin_by_backend(*ctx.extra.backend);
    }
  }
  if (!entry)
    co_return std::unexpected(
        AgentError::bad_request("ACP agent requires either agent_id or backend in extra"));

  decide_guide_mcp(ctx, *deps, conversation_id);

  std::expected<CommandSpec, AgentError> command = std::unexpected(AgentError::internal(""));
  command = co_await resolve_agent_command_spec(*entry, conversation_id, workspace_path, deps->events);
  if (!command) co_return std::unexpected(std::move(command.error()));

  if (entry->backend == "claude") {
    std::map<std::string, std::string> provider_env;
    provider_env = co_await claude_provider_env(*deps);
    if (!provider_env.empty()) {
      std::string keys;
      for (auto& [name, value] : provider_env) {
        keys += keys.empty() ? "" : ",";
        keys += name;
        command->env.emplace_back(name, std::move(value));
      }
      acp_build_log(spdlog::level::info, "cc-switch: env vars injected",
                    {{"conversation_id", conversation_id}, {"keys", keys}});
    }
  }

  const auto flags = capability_flags_of(*entry);
  std::vector<AcpMcpServer> servers;
  servers = co_await assemble_mcp_servers(ctx.extra, conversation_id, flags, deps);

  AcpSessionParams assembled = assemble_acp_params(
      AcpParamsInput{std::move(ctx.persisted_state), conversation_id, std::move(workspace_path),
                     workspace_custom, std::move(*entry), std::move(*command), std::move(ctx.extra),
                     std::move(servers), deps->data_dir, deps->self_executable});
  assembled.process_watches = deps->process_watches;
  auto params = std::make_shared<const AcpSessionParams>(std::move(assembled));

  std::shared_ptr<manager::acp::AcpCatalogPort> catalog;
  if (deps->agent_registry) catalog = std::make_shared<RegistryCatalogPort>(deps->agent_registry->sender());
  std::expected<AcpAgentManager::Built, AgentError> built = std::unexpected(AgentError::internal(""));
  built = co_await AcpAgentManager::build(params, std::move(catalog), deps->skill_manager);
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<AcpAgentManager> manager = built->manager;
  AcpAgentManager::start_permission_handler(manager);
  AcpAgentManager::start_event_tasks(manager, std::move(built->notifications));

  if (ctx.acp_session_id) co_await manager->set_session_id(*ctx.acp_session_id);

  std::expected<void, AgentError> warmed;
  warmed = co_await manager->warmup_session();
  if (!warmed) {
    // Nothing will use this agent: its process group goes with the error.
    co_await manager->stop(std::nullopt);
    co_return std::unexpected(std::move(warmed.error()));
  }
  if (deps->acp_session_sync)
    co_await deps->acp_session_sync->attach(conversation_id, std::move(built->session_events));
  co_return AgentInstance(AgentInstance::Acp(std::move(manager)));
}

}  // namespace mirbex::ai_agent::factory::acp
