// The turn loop: one user input carried through to a final answer.
#include <fmt/format.h>

#include <variant>

#include "log.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_agent/compaction.hpp"
#include "mirbex/engine_agent/tool_calls.hpp"

namespace mirbex::engine_agent {

using engine_types::ContentBlock;
using engine_types::Message;
using engine_types::Role;
namespace block = engine_types::content_block;

namespace turn_loop_detail {

// The name of the call a result answers: the first tool-use block of the
// answer with that id, "unknown" when none has it.
std::string_view tool_name_of(const std::vector<ContentBlock>& calls, std::string_view tool_use_id) {
  // The returned view points into the matching block, so it must not outlive calls.
  for (const auto& content : calls) {
    const auto* call = std::get_if<block::ToolUse>(&content);
    if (call != nullptr && call->id == tool_use_id) return call->name;
  }
  return "unknown";
}

}  // namespace turn_loop_detail

// An empty optional means the input was no command and run_inner goes on with it. Otherwise the
// run ends with what is returned here: an empty AgentResult, or the command's error.
boost::asio::awaitable<std::optional<RunResult>> AgentEngine::handle_command(std::string input) {
  CommandContext context{messages_, last_input_tokens_, compaction_failures_, compact_, provider_, model_,
                         *output_,  commands_};
  auto outcome = co_await run_slash_command(context, std::move(input));
  if (!outcome) co_return std::nullopt;
  // A command may have replaced or cleared the history.
  history_rewritten();
  if (!*outcome) co_return RunResult{std::unexpected(std::move(outcome->error()))};
  co_return RunResult{AgentResult{}};
}

// Returns true only when the summary has replaced messages_, which makes run_inner skip its
// emergency check for that pass. A tripped breaker and a failed attempt both return false.
boost::asio::awaitable<bool> AgentEngine::run_compaction() {
  logger()->info("context compaction triggered last_input_tokens={}", last_input_tokens_);
  if (compact_.autocompact_threshold_pct) {
    output_->emit_info(fmt::format("Autocompact threshold: {} tokens ({}% of {})",
                                   compact_.autocompact_threshold(), *compact_.autocompact_threshold_pct,
                                   compact_.context_window));
  }
  // With max_failures 3, a count of 3 stops here before autocompact is called; a count of 2 still
  // lets it try.
  if (compaction_failures_ >= compact_.max_failures) {
    output_->emit_info(fmt::format(
        "Autocompact: skipped (circuit breaker tripped after {} consecutive failures, last_input_tokens={})",
        compaction_failures_, last_input_tokens_));
    co_return false;
  }
  auto compacted =
      co_await autocompact(provider_, model_, messages_, compact_, last_input_tokens_, compaction_failures_);
  if (!compacted) {
    // The breaker is the one kind of failure that ends without an error message to the user.
    if (compacted.error().kind != CompactError::Kind::CircuitBreaker) {
      output_->emit_error("Autocompact failed: " + compacted.error().display());
    }
    co_return false;
  }
  output_->emit_info(fmt::format("Autocompact: summarized {} messages ({} tokens \u2192 compact)",
                                 compacted->messages_summarized, compacted->pre_compact_tokens));
  messages_ = std::move(compacted->messages);
  history_rewritten();
  co_return true;
}

boost::asio::awaitable<RunResult> AgentEngine::run_inner(std::string input, std::string run_msg_id) {
  std::optional<RunResult> handled;
  // Passes a copy, since input is still needed for the user message when it turns out to be no
  // command.
  handled = co_await handle_command(input);
  if (handled) co_return std::move(*handled);

  // Done only after the command check, so a handled command keeps the old msg_id_ and announces no
  // stream.
  msg_id_ = std::move(run_msg_id);
  output_->emit_stream_start(msg_id_);
  std::vector<ContentBlock> user_content;
  user_content.emplace_back(block::Text{std::move(input)});
  messages_.push_back(Message::now(Role::User, std::move(user_content)));
  std::uint64_t turns = 0;

  for (;;) {
    // Checked before each request. With a limit of 2, two rounds of tool calls run and the third
    // pass ends here; with 0 the model is not asked at all. Reaching the limit is a normal result
    // with its own stop reason, not an error.
    if (max_turns_ && turns >= *max_turns_) {
      co_await save_session_at_end();
      co_return AgentResult{{}, total_usage_, turns, engine_types::StopReason::MaxTurns};
    }

    // The cheaper step comes first, but it is not given last_input_tokens_, so the threshold check
    // below may still start a full compaction in the same pass.
    if (should_microcompact(messages_, compact_, last_input_tokens_)) {
      const auto [cleared, freed] = microcompact(messages_, compact_);
      if (cleared > 0) {
        history_rewritten();
        output_->emit_info(
            fmt::format("Microcompact: cleared {} tool results (~{} tokens freed)", cleared, freed));
      }
    }

    bool compacted = false;
    if (const auto threshold = compact_.autocompact_threshold(); last_input_tokens_ >= threshold) {
      if (!compact_.enabled) {
        output_->emit_info(
            fmt::format("Autocompact: disabled (compact.enabled=false, last_input_tokens={}, threshold={})",
                        last_input_tokens_, threshold));
      } else {
        compacted = co_await run_compaction();
      }
    }

    // last_input_tokens_ was measured on the history before compaction, so it says nothing about a
    // history just summarized. Without the compacted test, a successful compaction from above the
    // limit could still end the run.
    if (const auto limit = compact_.emergency_limit(); !compacted && last_input_tokens_ >= limit) {
      co_return std::unexpected(AgentError::context_too_long(last_input_tokens_, limit));
    }

    std::expected<StreamedAnswer, AgentError> answer;
    answer = co_await request_and_stream();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An answer without tool calls is the final one. turns counts finished tool rounds, so this
    // request is added: after two rounds the result reports 3.
    if (answer->tool_uses.empty()) {
      co_await save_session_at_end();
      co_return AgentResult{std::move(answer->text), total_usage_, turns + 1, answer->stop_reason};
    }

    if (approval_manager_ && !protocol_writer_) {
      // The owner sets both together; one without the other is its bug.
      logger()->error("protocol writer required for approval");
      co_return std::unexpected(AgentError::api("protocol writer required for approval"));
    }
    ParentApproval approval = parent_approval();
    // Copied out before approval is moved into the scope below, because the flag is read again
    // once the batch has ended.
    const SharedFlag batch_quit_flag = approval.quit_flag;
    const BatchRules rules{batch_quit_flag, quit_flag_, plan_.active, grants_refused_};
    engine_config::HookEngine* batch_hooks = hooks_ ? &*hooks_ : nullptr;
    ToolCallsResult batch;
    {
      // Lives only as long as the braces, so the scope is over before the results are handled.
      ApprovalScopeGuard scope(approval_scope_, std::move(approval));
      if (approval_manager_) {
        bool auto_approve = false;
        {
          // Held just long enough to read the flag. The lock must be gone before the co_await
          // below, as a coroutine should not be suspended while it holds a std::mutex.
          std::lock_guard lock(confirmer_->mutex);
          auto_approve = confirmer_->confirmer.auto_approve();
        }
        // Named first: GCC 12 rule 1 (task.hpp).
        ApprovalPathInputs inputs{
            answer->tool_uses, tools_,         batch_hooks, approval_manager_, protocol_writer_, msg_id_,
            sub_agent_tag_,    granted_tools_, rules,       auto_approve,      compact_output_,  toon_};
        batch = co_await execute_tool_calls_with_approval(std::move(inputs));
      } else {
        batch = co_await execute_tool_calls_tagged(answer->tool_uses, batch_hooks, tools_, confirmer_,
                                                   sub_agent_tag_, rules, compact_output_, toon_);
      }
    }

    auto* outcome = std::get_if<ToolCallOutcome>(&batch);
    // A batch without a ToolCallOutcome and a flag set while the tools ran both count as quitting.
    // The results are then neither emitted nor added to the history here.
    if (outcome == nullptr || batch_quit_flag->load()) co_return std::unexpected(end_as_quit());

    apply_context_modifiers(outcome->context_modifiers);
    for (const auto& content : outcome->results) {
      const auto* result = std::get_if<block::ToolResult>(&content);
      if (result == nullptr) continue;
      const auto name = turn_loop_detail::tool_name_of(answer->tool_uses, result->tool_use_id);
      const std::string_view status = result->is_error ? "error" : "completed";
      if (!common::trim_white_space(result->tool_use_id).empty()) {
        logger()->debug("tool result emitted tool_use_id={} tool={} status={}", result->tool_use_id, name,
                        status);
      } else {
        logger()->error("tool result has empty tool_use_id tool={} status={}", name, status);
      }
      // Has to come before the push below, which moves the results out of outcome.
      output_->emit_tool_result(result->tool_use_id, name, result->is_error, result->content);
    }
    // Tool results go back to the model as a user message, so the next pass sends them with its
    // request.
    messages_.push_back(Message::now(Role::User, std::move(outcome->results)));
    co_await save_session_off_thread();
    ++turns;
  }
}

}  // namespace mirbex::engine_agent
