/*
 * Turns the resolved settings of a task into an engine configuration. The engine's own resolver
 * runs first, and the values it produced are then overwritten field by field, so the order
 * matters: whatever is assigned after `resolve` wins. Resolver failures become internal errors, an
 * unsupported provider a bad request.
 */
#include "mirbex/ai_agent/task_config.hpp"

#include <limits>

#include "mirbex/common/text.hpp"

namespace mirbex::ai_agent {

engine_config::ToolsConfig task_tools() { return engine_config::ToolsConfig{}; }

std::expected<engine_config::Config, AgentError> resolve_task_config(const MirbexResolvedConfig& resolved) {
  engine_config::CliArgs args;
  args.max_tokens = resolved.max_tokens;
  args.provider = resolved.provider;
  args.model = resolved.model;
  args.base_url = resolved.base_url;
  args.api_key = resolved.api_key;
  args.system_prompt = resolved.system_prompt;
  args.max_turns = resolved.max_turns;
  args.skip_project_config = true;
  auto config = engine_config::Config::resolve(args);
  if (!config)
    return std::unexpected(AgentError::internal("Config resolve failed: " + config.error().message));

  config->mcp.servers = resolved.mcp_servers;
  config->hooks = engine_config::HooksConfig{};
  // The skill deny list is the one tool setting that survives; it has to be moved out before
  // `tools` is replaced with defaults.
  auto deny = std::move(config->tools.skills.deny);
  config->tools = task_tools();
  config->tools.skills.deny = std::move(deny);
  config->session.enabled = true;
  config->session.directory = common::text::utf8_lossy(resolved.sessions_dir.string());
  // The largest possible value, so that the session count does not reach the limit in practice.
  config->session.max_sessions = std::numeric_limits<std::uint64_t>::max();
  config->bedrock = resolved.bedrock;
  config->vertex.reset();
  if (resolved.context_window) config->compact.context_window = *resolved.context_window;
  // Overrides only when set, unlike `api_path` below, which is copied even when empty.
  if (resolved.compat.max_tokens_field) config->compat.max_tokens_field = resolved.compat.max_tokens_field;
  config->compat.api_path = resolved.compat.api_path;

  // An explicit address wins. Otherwise it follows the resolved provider, and Bedrock and Vertex
  // get an empty one.
  if (resolved.base_url) {
    config->base_url = *resolved.base_url;
  } else {
    switch (config->provider_kind) {
      case engine_config::ProviderKind::Anthropic:
        config->base_url = engine_config::default_anthropic_base_url();
        break;
      case engine_config::ProviderKind::OpenAI:
        config->base_url = engine_config::default_openai_base_url();
        break;
      case engine_config::ProviderKind::Bedrock:
      case engine_config::ProviderKind::Vertex:
        config->base_url.clear();
        break;
    }
  }
  // Tested on the resolved `provider_kind`, which is known only after `resolve` has run.
  if (config->provider_kind == engine_config::ProviderKind::Vertex)
    return std::unexpected(AgentError::bad_request(
        "The built-in engine does not support Vertex AI providers yet; choose another provider or agent."));
  return std::move(*config);
}

}  // namespace mirbex::ai_agent
