// The launch command of an ACP agent and of the stdio MCP servers it is
// given.

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/ai_agent/factory/acp.hpp"
#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace mirbex::ai_agent::factory::acp {

namespace asio = boost::asio;
namespace node_rt = runtime::node_runtime;
namespace tool_rt = runtime::acp_tool_runtime;

std::vector<EnvPair> with_env_defaults(std::vector<EnvPair> env, std::span<const EnvDefault> defaults) {
  for (const auto& [name, value] : defaults) {
    const bool present =
        std::any_of(env.begin(), env.end(), [&](const EnvPair& pair) { return pair.first == name; });
    if (!present) env.emplace_back(std::string(name), std::string(value));
  }
  return env;
}

namespace {

std::vector<EnvPair> entry_env_pairs(const AgentMetadata& entry) {
  std::vector<EnvPair> env;
  env.reserve(entry.env.size());
  for (const auto& item : entry.env) env.emplace_back(item.name, item.value);
  return env;
}

AgentError cli_unavailable(const AgentMetadata& entry, std::string_view detail) {
  return AgentError::bad_request(fmt::format("Agent '{}' CLI unavailable: {}", entry.name, detail));
}

std::shared_ptr<const ProgressReporter> node_reporter_for(
    const std::shared_ptr<realtime::EventBroadcaster>& events, const std::string& conversation_id) {
  if (!events) return nullptr;
  return conversation_runtime_reporter(events, conversation_id);
}

asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_builtin_managed_acp_command_spec(
    AgentMetadata entry, tool_rt::ManagedAcpTool tool, std::string conversation_id, std::string workspace,
    std::shared_ptr<realtime::EventBroadcaster> events) {
  if (const auto& binary = entry.agent_source_info.binary_name) {
    if (!runtime::resolver::resolve_command_path(*binary))
      co_return std::unexpected(AgentError::bad_request(fmt::format(
          "Agent '{}' requires `{}` to be installed and available on PATH", entry.name, *binary)));
  }
  const auto node_reporter = node_reporter_for(events, conversation_id);
  std::expected<node_rt::ResolvedNodeRuntime, node_rt::NodeRuntimeError> node =
      std::unexpected(node_rt::NodeRuntimeError{});
  node = co_await node_rt::ensure_node_runtime_with_reporter(node_reporter.get());
  if (!node) co_return std::unexpected(cli_unavailable(entry, node.error().display()));

  std::shared_ptr<const ProgressReporter> tool_progress;
  if (events)
    tool_progress =
        conversation_acp_tool_runtime_reporter(events, conversation_id, std::string(tool_rt::tool_id(tool)));
  const tool_rt::ManagedAcpToolProgressReporter tool_reporter =
      [tool_progress](tool_rt::ManagedAcpToolProgress step) {
        if (!tool_progress) return;
        ProgressStep converted;
        converted.message = std::move(step.message);
        converted.status_code = step.http_status;
        converted.phase = step.phase;
        converted.failure_kind = step.failure_kind;
        (*tool_progress)(std::move(converted));
      };
  std::expected<tool_rt::ResolvedManagedAcpTool, tool_rt::ManagedAcpToolError> ensured =
      std::unexpected(tool_rt::ManagedAcpToolError{});
  ensured = co_await tool_rt::ensure_managed_acp_tool_with_reporter(tool, &tool_reporter);
  if (!ensured) co_return std::unexpected(cli_unavailable(entry, ensured.error().display()));

  runtime::ResolvedCommand command = ensured->command(*node);
  CommandSpec spec;
  spec.command = std::move(command.program);
  spec.args = std::move(command.args);
  spec.env = entry_env_pairs(entry);
  spec.env.insert(spec.env.end(), command.env.begin(), command.env.end());
  if (tool == tool_rt::ManagedAcpTool::CodexAcp)
    spec.env = with_env_defaults(std::move(spec.env), kCodexEnvDefaults);
  spec.cwd = std::move(workspace);
  co_return spec;
}

}  // namespace

asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_agent_command_spec(
    AgentMetadata entry, std::string conversation_id, std::string workspace,
    std::shared_ptr<realtime::EventBroadcaster> events) {
  if (entry.agent_source == api_types::agent_discovery::AgentSource::Builtin && entry.backend &&
      (*entry.backend == "claude" || *entry.backend == "codex")) {
    const auto tool =
        *entry.backend == "claude" ? tool_rt::ManagedAcpTool::ClaudeAcp : tool_rt::ManagedAcpTool::CodexAcp;
    co_return co_await resolve_builtin_managed_acp_command_spec(
        std::move(entry), tool, std::move(conversation_id), std::move(workspace), std::move(events));
  }
  if (!entry.command || entry.command->empty())
    co_return std::unexpected(
        AgentError::bad_request(fmt::format("Agent '{}' has no spawn command configured", entry.name)));
  const auto reporter = node_reporter_for(events, conversation_id);
  std::expected<runtime::ResolvedCommand, node_rt::NodeRuntimeError> resolved =
      std::unexpected(node_rt::NodeRuntimeError{});
  resolved = co_await node_rt::ensure_runtime_command_with_reporter(*entry.command, reporter.get());
  if (!resolved) co_return std::unexpected(cli_unavailable(entry, resolved.error().display()));

  CommandSpec spec;
  spec.command = std::move(resolved->program);
  spec.args = std::move(resolved->args);
  spec.args.insert(spec.args.end(), entry.args.begin(), entry.args.end());
  spec.env = entry_env_pairs(entry);
  spec.env.insert(spec.env.end(), resolved->env.begin(), resolved->env.end());
  spec.cwd = std::move(workspace);
  co_return spec;
}

asio::awaitable<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::vector<EnvPair> env,
    CommandResolutions* resolutions) {
  CommandResolutions own;
  CommandResolutions::Result resolved = std::unexpected(std::string());
  resolved = co_await (resolutions != nullptr ? *resolutions : own).resolve(std::move(command), nullptr);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  StdioLaunch launch;
  launch.program = common::text::utf8_lossy(resolved->program);
  for (auto& arg : resolved->args) launch.args.push_back(common::text::utf8_lossy(arg));
  launch.args.insert(launch.args.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
  launch.env = std::move(env);
  launch.env.insert(launch.env.end(), resolved->env.begin(), resolved->env.end());
  co_return launch;
}

}  // namespace mirbex::ai_agent::factory::acp
