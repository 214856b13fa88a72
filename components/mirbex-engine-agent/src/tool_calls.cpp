// Interim: calls run one after the other, without hooks, gates or result
// shaping.
#include "mirbex/engine_agent/tool_calls.hpp"

#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

bool BatchRules::stopped() const {
  return (batch_quit_flag && batch_quit_flag->load()) || (quit_flag && quit_flag->load());
}

boost::asio::awaitable<std::pair<engine_types::ContentBlock, std::optional<engine_types::ContextModifier>>>
execute_single(const engine_types::ContentBlock& block, const engine_tools::ToolRegistry& registry,
               const engine_config::HookEngine*, engine_config::CompactionLevel, bool) {
  const auto& call = std::get<engine_types::content_block::ToolUse>(block);
  auto tool = registry.get(call.name);
  if (!tool) {
    co_return std::pair{engine_types::ContentBlock{engine_types::content_block::ToolResult{
                            call.id, "Unknown tool: " + call.name, true}},
                        std::nullopt};
  }
  auto output = co_await tool->execute(call.input);
  std::optional<engine_types::ContextModifier> modifier;
  if (!output.is_error) modifier = tool->context_modifier_for(call.input);
  co_return std::pair{engine_types::ContentBlock{engine_types::content_block::ToolResult{
                          call.id, std::move(output.content), output.is_error}},
                      std::move(modifier)};
}

boost::asio::awaitable<ToolCallsResult> execute_tool_calls_tagged(
    const std::vector<engine_types::ContentBlock>& blocks, engine_config::HookEngine* hooks,
    const engine_tools::ToolRegistry& registry, ConfirmerHandle, const SubAgentTag&, BatchRules rules,
    engine_config::CompactionLevel level, bool toon) {
  ToolCallOutcome outcome;
  for (const auto& block : blocks) {
    if (!std::holds_alternative<engine_types::content_block::ToolUse>(block)) continue;
    if (rules.stopped()) co_return ExecutionControl{};
    auto [result, modifier] = co_await execute_single(block, registry, hooks, level, toon);
    outcome.results.push_back(std::move(result));
    outcome.context_modifiers.push_back(std::move(modifier));
  }
  co_return outcome;
}

boost::asio::awaitable<ToolCallsResult> execute_tool_calls_with_approval(ApprovalPathInputs inputs) {
  co_return co_await execute_tool_calls_tagged(inputs.blocks, inputs.hooks, inputs.registry, nullptr,
                                               inputs.tag, inputs.rules, inputs.level, inputs.toon);
}

}  // namespace mirbex::engine_agent
