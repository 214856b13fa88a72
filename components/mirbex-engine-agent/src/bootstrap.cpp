#include "mirbex/engine_agent/bootstrap.hpp"

#include "log.hpp"
#include "mirbex/engine_agent/mcp_start.hpp"
#include "mirbex/engine_agent/plan_tools.hpp"
#include "mirbex/engine_agent/skill_tool.hpp"
#include "mirbex/engine_agent/spawner.hpp"
#include "mirbex/engine_agent/system_prompt.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_mcp/tool_proxy.hpp"
#include "mirbex/engine_memory/paths.hpp"
#include "mirbex/engine_providers/factory.hpp"
#include "mirbex/engine_skills/loader.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"

namespace mirbex::engine_agent {

AgentBootstrap::AgentBootstrap(engine_config::Config config, std::string workspace,
                               std::shared_ptr<OutputSink> output, std::shared_ptr<http::HttpClient> http)
    : config_(std::move(config)),
      workspace_(std::move(workspace)),
      output_(std::move(output)),
      http_(std::move(http)) {}

AgentBootstrap& AgentBootstrap::extra_skill_dirs(std::vector<std::filesystem::path> dirs) {
  extra_skill_dirs_ = std::move(dirs);
  return *this;
}

AgentBootstrap& AgentBootstrap::resume(Session session) {
  resume_session_ = std::move(session);
  return *this;
}

AgentBootstrap& AgentBootstrap::wiring(AgentEngineWiring wiring) {
  wiring_ = std::move(wiring);
  return *this;
}

AgentBootstrap& AgentBootstrap::known_mcp_tools(engine_mcp::McpKnownTools known) {
  known_mcp_tools_ = std::move(known);
  return *this;
}

boost::asio::awaitable<std::expected<BootstrapOutput, AgentBootstrapError>> AgentBootstrap::build() && {
  return build_from(std::move(*this));
}

boost::asio::awaitable<std::expected<BootstrapOutput, AgentBootstrapError>> AgentBootstrap::build_from(
    AgentBootstrap builder) {
  engine_config::Config config = std::move(builder.config_);
  // The workspace is the working folder exactly as given.
  const std::filesystem::path cwd(builder.workspace_);
  logger()->info("agent bootstrap: workspace cwd resolved workspace={}", builder.workspace_);

  std::shared_ptr<engine_providers::LlmProvider> provider = std::move(builder.provider_override);
  if (!provider) provider = engine_providers::create_provider(config, builder.http_);

  auto shell = engine_config::resolve_shell_config(config.shell);
  if (!shell.has_value()) co_return std::unexpected(AgentBootstrapError{shell.error().message()});

  const std::optional<std::filesystem::path> memory_dir = engine_memory::auto_memory_dir(cwd);

  engine_tools::FileCacheHandle file_cache;
  if (config.file_cache.enabled)
    file_cache = std::make_shared<engine_tools::SharedFileStateCache>(config.file_cache);

  engine_tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<engine_tools::ReadTool>(file_cache, cwd));
  registry.register_tool(std::make_shared<engine_tools::WriteTool>(file_cache, cwd));
  registry.register_tool(std::make_shared<engine_tools::EditTool>(file_cache, cwd));
  registry.register_tool(std::make_shared<engine_tools::ExecCommandTool>(cwd));
  registry.register_tool(std::make_shared<engine_tools::GrepTool>(cwd));
  registry.register_tool(std::make_shared<engine_tools::GlobTool>(cwd));
  const std::vector<std::string> builtin_names = registry.tool_names();

  std::vector<std::shared_ptr<engine_mcp::McpManager>> mcp_managers;
  std::shared_ptr<engine_mcp::McpManager> mcp_manager;
  if (!config.mcp.servers.empty()) {
    // Remote servers go through the same outgoing client as the provider.
    mcp_manager =
        co_await connect_mcp_servers(config.mcp.servers, builder.http_, std::move(builder.known_mcp_tools_));
    engine_mcp::register_mcp_tools(registry, mcp_manager, builtin_names, config.mcp.servers);
    mcp_managers.push_back(mcp_manager);
    // A call of a tool of a server left out is told why it is not there.
    std::string missing;
    for (const auto& failure : mcp_manager->failures())
      missing += (missing.empty() ? "MCP servers that could not be started: " : "; ") + failure.note();
    registry.set_missing_note(std::move(missing));
  }

  std::shared_ptr<engine_skills::McpResourcePort> skill_resources;
  if (mcp_manager) skill_resources = std::make_shared<McpManagerResourcePort>(mcp_manager);
  auto skills = co_await engine_skills::load_all_skills(cwd, std::move(builder.extra_skill_dirs_),
                                                        std::move(skill_resources));

  {
    SystemPromptCache prompt_cache;
    config.system_prompt =
        build_system_prompt_with_shell(prompt_cache, config.system_prompt, builder.workspace_, config.model,
                                       *shell, skills, std::nullopt, memory_dir, false, config.compact.toon);
  }

  engine_skills::SkillPermissionChecker checker(config.tools.skills.deny, config.tools.skills.allow,
                                                config.tools.auto_approve);
  auto shared_skills = std::make_shared<const std::vector<engine_skills::SkillMetadata>>(std::move(skills));
  registry.register_tool(std::make_shared<SkillTool>(builder.workspace_, std::move(checker), shared_skills));

  auto approval_scope = std::make_shared<ApprovalScope>();
  auto spawner =
      std::make_shared<const AgentSpawner>(config.clone(), builder.workspace_, provider, approval_scope);
  registry.register_tool(std::make_shared<SpawnTool>(spawner));

  auto plan_flag = std::make_shared<std::atomic<bool>>(false);
  if (config.plan.enabled) {
    registry.register_tool(std::make_shared<EnterPlanModeTool>(plan_flag));
    registry.register_tool(std::make_shared<ExitPlanModeTool>(plan_flag));
  }

  registry.register_tool(std::make_shared<engine_tools::ToolSearchTool>(registry.to_tool_defs()));

  AgentEngineWiring wiring = std::move(builder.wiring_);
  wiring.plan_active_flag = std::move(plan_flag);
  wiring.grants_refused = builder.grants_refused;
  // The Spawn tool reads the approval record of each batch from this slot.
  wiring.approval_scope = std::move(approval_scope);
  AgentEngine engine =
      builder.resume_session_.has_value()
          ? AgentEngine::resume_with_provider(provider, std::move(config), std::move(registry),
                                              std::move(builder.output_), std::move(*builder.resume_session_),
                                              cwd, std::move(wiring))
          : AgentEngine::new_with_provider(provider, std::move(config), std::move(registry),
                                           std::move(builder.output_), cwd, std::move(wiring));
  const bool has_mcp_manager = !mcp_managers.empty();
  BootstrapOutput output{std::move(engine), std::move(mcp_managers), std::move(provider), has_mcp_manager};
  co_return output;
}

}  // namespace mirbex::engine_agent
