// Running the tool calls of one model answer: one call with its hooks and
// result shaping, the batch path with the terminal confirmation, and the
// approval path that asks through the approval manager.
#include "mirbex/engine_agent/tool_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "log.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/engine_agent/tool_result.hpp"
#include "mirbex/engine_compact/compact.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_agent {

namespace {

using engine_types::ContentBlock;
using engine_types::ContextModifier;
using engine_types::content_block::ToolResult;
using engine_types::content_block::ToolUse;
using SingleResult = std::pair<ContentBlock, std::optional<ContextModifier>>;

// Appends one call's result block and modifier.
void append_result(ToolCallOutcome& outcome, ContentBlock block, std::optional<ContextModifier> modifier) {
  outcome.results.push_back(std::move(block));
  outcome.context_modifiers.push_back(std::move(modifier));
}

// Starts every call at once on the current executor and waits for all of
// them; the pairs come back in call order. A cancelled wait cancels the calls.
boost::asio::awaitable<std::vector<SingleResult>> run_together(const std::vector<const ContentBlock*>& calls,
                                                               const engine_tools::ToolRegistry& registry,
                                                               const engine_config::HookEngine* hooks,
                                                               engine_config::CompactionLevel level,
                                                               bool toon) {
  if (calls.size() == 1) {
    std::vector<SingleResult> one;
    one.push_back(co_await execute_single(*calls.front(), registry, hooks, level, toon));
    co_return one;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  using Operation = decltype(boost::asio::co_spawn(
      executor, execute_single(*calls.front(), registry, hooks, level, toon), boost::asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(calls.size());
  for (const auto* call : calls) {
    operations.push_back(boost::asio::co_spawn(executor, execute_single(*call, registry, hooks, level, toon),
                                               boost::asio::deferred));
  }
  auto [order, errors, results] = co_await mirbex::common::async::every_one(std::move(operations));
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return std::move(results);
}

}  // namespace

bool BatchRules::stopped() const {
  return (batch_quit_flag && batch_quit_flag->load(std::memory_order_relaxed)) ||
         (quit_flag && quit_flag->load(std::memory_order_relaxed));
}

boost::asio::awaitable<SingleResult> execute_single(const ContentBlock& block,
                                                    const engine_tools::ToolRegistry& registry,
                                                    const engine_config::HookEngine* hooks,
                                                    engine_config::CompactionLevel level, bool toon) {
  const auto* call = std::get_if<ToolUse>(&block);
  if (call == nullptr) {
    throw std::logic_error(
        "internal error: entered unreachable code: execute_single called with non-ToolUse block");
  }
  const auto started = std::chrono::steady_clock::now();
  logger()->info("tool execution started tool={} call_id={}", call->name, call->id);

  if (hooks != nullptr) {
    if (auto blocked = co_await hooks->run_pre_tool_use(call->name, call->input)) {
      co_return SingleResult{ToolResult{call->id, "Blocked by hook: " + blocked->message(), true},
                             std::nullopt};
    }
  }

  std::string content;
  bool is_error = true;
  std::optional<ContextModifier> modifier;
  if (const auto tool = registry.get(call->name)) {
    const std::size_t limit = tool->max_result_size();
    auto output = co_await tool->execute(call->input);
    is_error = output.is_error;
    if (!is_error) {
      modifier = tool->context_modifier_for(call->input);
    } else if (tool->is_deferred()) {
      output.content =
          maybe_append_deferred_hint(std::move(output.content), tool->input_schema(), call->input);
    }
    content = engine_compact::compact_output(truncate_result(output.content, limit), level);
    if (toon) content = engine_compact::compact_output_toon(content);
  } else {
    content = "Unknown tool: " + call->name;
    if (!registry.missing_note().empty()) content += "\n" + registry.missing_note();
  }

  if (hooks != nullptr) {
    const auto messages = co_await hooks->run_post_tool_use(call->name, call->input, content);
    for (const auto& message : messages) logger()->info("post-tool-use hook output hook_message={}", message);
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger()->info("tool execution completed duration_ms={} success={}", elapsed.count(), !is_error);
  co_return SingleResult{ToolResult{call->id, std::move(content), is_error}, std::move(modifier)};
}

std::vector<Batch> partition(const engine_tools::ToolRegistry& registry,
                             const std::vector<ContentBlock>& blocks) {
  std::vector<Batch> batches;
  for (const auto& block : blocks) {
    const auto* call = std::get_if<ToolUse>(&block);
    if (call == nullptr) continue;
    const auto tool = registry.get(call->name);
    const bool safe = tool && tool->is_concurrency_safe(call->input);
    if (safe && !batches.empty() && batches.back().concurrent) {
      batches.back().calls.push_back(&block);
    } else {
      batches.push_back(Batch{{&block}, safe});
    }
  }
  return batches;
}

boost::asio::awaitable<ToolCallsResult> execute_tool_calls_tagged(
    const std::vector<ContentBlock>& blocks, engine_config::HookEngine* hooks,
    const engine_tools::ToolRegistry& registry, ConfirmerHandle confirmer, const SubAgentTag& tag,
    BatchRules rules, engine_config::CompactionLevel level, bool toon) {
  ToolCallOutcome outcome;
  for (const auto& batch : partition(registry, blocks)) {
    // Every call of the batch passes its gates before any of them runs; a
    // call that may not run gets its refusal in its slot.
    std::vector<std::optional<ContentBlock>> refusals;
    std::vector<const ContentBlock*> runnable;
    for (const auto* block : batch.calls) {
      if (rules.stopped()) co_return ExecutionControl{};
      auto refusal = plan_mode_refusal(registry, *block, rules);
      if (!refusal) {
        auto gate = confirm_call(confirmer, *block, tag.label, rules);
        if (gate.kind == GateOutcome::Kind::Stop) co_return ExecutionControl{};
        refusal = std::move(gate.refusal);
      }
      if (!refusal) runnable.push_back(block);
      refusals.push_back(std::move(refusal));
    }

    std::vector<SingleResult> ran;
    if (!runnable.empty()) ran = co_await run_together(runnable, registry, hooks, level, toon);
    // The Skill tool is never concurrency-safe, so its hooks join between
    // serial calls only, while no other call reads the hook engine.
    if (!batch.concurrent && !ran.empty() && !std::get<ToolResult>(ran.front().first).is_error) {
      maybe_merge_skill_hooks(registry, *runnable.front(), hooks, rules);
    }

    auto next = ran.begin();
    for (auto& refusal : refusals) {
      if (refusal) {
        append_result(outcome, std::move(*refusal), std::nullopt);
      } else {
        append_result(outcome, std::move(next->first), std::move(next->second));
        ++next;
      }
    }
  }
  co_return outcome;
}

boost::asio::awaitable<ToolCallsResult> execute_tool_calls_with_approval(ApprovalPathInputs inputs) {
  using namespace engine_protocol::protocol_event;
  if (!inputs.approval_manager || !inputs.protocol_writer) {
    throw std::logic_error("protocol writer required for approval");
  }
  auto& manager = *inputs.approval_manager;
  auto& writer = *inputs.protocol_writer;
  const auto& rules = inputs.rules;
  ToolCallOutcome outcome;
  for (const auto& block : inputs.blocks) {
    if (rules.stopped()) co_return ExecutionControl{};
    const auto* call = std::get_if<ToolUse>(&block);
    if (call == nullptr) continue;
    const std::string approval_id = inputs.tag.call_id_prefix + call->id;

    if (auto refusal = plan_mode_refusal(inputs.registry, block, rules)) {
      (void)writer.emit(ToolRejected{inputs.msg_id, approval_id, "not available in plan mode"});
      append_result(outcome, std::move(*refusal), std::nullopt);
      continue;
    }

    const auto tool = inputs.registry.get(call->name);
    const auto category = effective_category(tool.get(), call->input, rules);
    const bool automatic = inputs.auto_approve ||
                           std::find(inputs.granted_tools.begin(), inputs.granted_tools.end(), call->name) !=
                               inputs.granted_tools.end() ||
                           manager.is_auto_approved(engine_protocol::to_string(category));
    if (!automatic) {
      auto receiver = manager.try_request_approval(approval_id, category);
      if (!receiver) {
        append_result(
            outcome,
            ToolResult{call->id,
                       "Tool denied: an approval request under the same call id is already waiting for "
                       "the user, so this call was not run.",
                       true},
            std::nullopt);
        continue;
      }
      const std::string description = tool ? tool->describe(call->input) : std::string();
      (void)writer.emit(ToolApprovalRequest{inputs.msg_id, approval_id, call->name,
                                            inputs.tag.label + description, call->input, category});
      const auto reply = co_await receiver->receive();
      if (!reply) co_return ExecutionControl{};
      if (const auto* denied = std::get_if<engine_protocol::approval::Denied>(&*reply)) {
        (void)writer.emit(ToolRejected{inputs.msg_id, approval_id, denied->reason});
        append_result(outcome, ToolResult{call->id, "Tool denied: " + denied->reason, true}, std::nullopt);
        continue;
      }
    }

    (void)writer.emit(ToolStarted{inputs.msg_id, approval_id, call->name});
    auto [result, modifier] =
        co_await execute_single(block, inputs.registry, inputs.hooks, inputs.level, inputs.toon);
    const auto& finished = std::get<ToolResult>(result);
    (void)writer.emit(ToolFinished{inputs.msg_id, approval_id, call->name, finished.content,
                                   finished.is_error, std::nullopt});
    if (!finished.is_error) maybe_merge_skill_hooks(inputs.registry, block, inputs.hooks, rules);
    append_result(outcome, std::move(result), std::move(modifier));
  }
  co_return outcome;
}

}  // namespace mirbex::engine_agent
