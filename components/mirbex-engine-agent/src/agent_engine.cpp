/*
 * Sets up an engine from its configuration and parts, keeps its session saved, closes turns that
 * end early and applies what tool calls change about the engine. `messages_` holds the live
 * history, while `session_` carries the session's other data, and the two are joined only when a
 * save is prepared. Saves go through `save_line_`, which is seeded with the starting state when a
 * session is created or resumed and then receives either the added messages or the whole history.
 * Approval state passes from a parent engine to a sub-agent through `parent_approval` and
 * `inherit_approval`.
 */
#include "mirbex/engine_agent/agent_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent {

using engine_types::ContentBlock;
using engine_types::Message;
using engine_types::Role;
namespace block = engine_types::content_block;

AgentEngine::~AgentEngine() = default;

// Takes `config` apart member by member, so order matters wherever a member is read twice: the
// copy or the read has to come before the move.
AgentEngine AgentEngine::new_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                           engine_config::Config config, engine_tools::ToolRegistry tools,
                                           std::shared_ptr<OutputSink> output,
                                           std::filesystem::path working_dir, AgentEngineWiring wiring) {
  AgentEngine engine;
  engine.protocol_writer_ = std::move(wiring.protocol_writer);
  engine.approval_manager_ = std::move(wiring.approval_manager);
  engine.plan_active_flag_ = std::move(wiring.plan_active_flag);
  engine.grants_refused_ = wiring.grants_refused;
  engine.approval_scope_ = std::move(wiring.approval_scope);
  engine.final_save_awaited_ = wiring.final_save_awaited;
  engine.effort_ = std::move(wiring.effort);
  engine.max_turns_ = config.max_turns;
  engine.provider_ = std::move(provider);
  engine.tools_ = std::move(tools);
  engine.system_prompt_ = config.system_prompt.value_or(std::string{});
  engine.model_ = std::move(config.model);
  // Copied here because the next statement moves the same list into the confirmer. The engine and
  // the confirmer each keep their own list, which is why later grants are added to both.
  engine.granted_tools_ = config.tools.allow_list;
  engine.confirmer_ = std::make_shared<LockedConfirmer>(
      ToolConfirmer(config.tools.auto_approve, std::move(config.tools.allow_list)));
  engine.toon_ = config.compact.toon;
  engine.compact_output_ = config.compact.compaction;
  engine.compact_ = std::move(config.compact);
  engine.commands_ = default_registry();
  engine.compat_ = std::move(config.compat);
  engine.hooks_.emplace(std::move(config.hooks), working_dir.string());
  // With sessions disabled the manager stays empty, and the save functions and `init_session` then
  // return without doing anything.
  if (config.session.enabled)
    engine.session_manager_.emplace(config.session.directory, config.session.max_sessions);
  engine.thinking_ = config.thinking;
  // An owner without a sink of its own gets one that shows nothing, so the
  // loop never checks for a missing sink.
  engine.output_ = output ? std::move(output) : std::make_shared<NullSink>();
  engine.max_tokens_ = config.max_tokens;
  return engine;
}

AgentEngine AgentEngine::resume_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                              engine_config::Config config, engine_tools::ToolRegistry tools,
                                              std::shared_ptr<OutputSink> output, Session session,
                                              std::filesystem::path working_dir, AgentEngineWiring wiring) {
  // `session` is not handed on here, so its messages can still be moved out below.
  AgentEngine engine = new_with_provider(std::move(provider), std::move(config), std::move(tools),
                                         std::move(output), std::move(working_dir), std::move(wiring));
  engine.messages_ = std::move(session.messages);
  // A moved-from vector has no specified content. Clearing it makes sure that `session_` carries
  // no second history beside `messages_`.
  session.messages.clear();
  engine.total_usage_ = session.total_usage;
  engine.session_ = std::move(session);
  // Needs `messages_` and `session_` in place, since it records their state as already saved. A
  // session resumed with 10 messages that grows to 12 then saves just the last two.
  engine.seed_save_line();
  return engine;
}

boost::asio::awaitable<RunResult> AgentEngine::run(std::string input, std::string msg_id) {
  // Our logging has no spans: the run's fields open its one line instead.
  logger()->info("agent_run session_id={} msg_id={}", session_ ? session_->id : std::string{}, msg_id);
  co_return co_await run_inner(std::move(input), std::move(msg_id));
}

std::expected<void, SessionError> AgentEngine::init_session(std::string provider_name,
                                                            std::string working_dir,
                                                            std::optional<std::string> requested_id) {
  // Success without a session: callers can't take an empty error as proof that `session_` is set.
  if (!session_manager_) return {};
  auto created = session_manager_->create(provider_name, model_, working_dir, std::move(requested_id));
  if (!created) return std::unexpected(std::move(created.error()));
  logger()->info("session started session_id={} provider={} model={}", created->id, provider_name, model_);
  session_ = std::move(*created);
  seed_save_line();
  return {};
}

// Requires both `session_manager_` and `session_`, which every caller checks first. Each call
// moves the saved mark forward, so the returned save has to be handed to the line, or the next
// step would start after messages that the line never got.
PreparedSave AgentEngine::prepare_session_save() {
  session_->total_usage = total_usage_;
  session_->updated_at = UtcTime::now();
  // What the line holds is the history up to saved_count_, unchanged since:
  // the save is a step with the messages after it. Anything else (a history
  // rewritten, the first save, a step the line refused) is saved whole.
  const bool refused = save_line_->take_out_of_step();
  std::string file_name = session_file_name(*session_);
  // A step needs a known count, a history at least that long and the same file name. With 4
  // messages saved and 6 present, messages 4 and 5 go out with base 4; with only 3 present the
  // whole history goes out. The test compares counts, not contents, so code that changes already
  // saved messages in place has to reset `saved_count_`.
  const bool step = !refused && saved_count_ && *saved_count_ <= messages_.size() && file_name == saved_file_;
  Session state = *session_;
  PreparedSave save;
  if (step) {
    state.messages.assign(messages_.begin() + static_cast<std::ptrdiff_t>(*saved_count_), messages_.end());
    save = session_manager_->prepare_step(std::move(state), *saved_count_);
  } else {
    state.messages = messages_;
    save = session_manager_->prepare_save(std::move(state));
  }
  // Advanced before anything is written. If the line refuses the step, `take_out_of_step` tells
  // the next call, which then saves the whole history.
  saved_count_ = messages_.size();
  saved_file_ = std::move(file_name);
  return save;
}

void AgentEngine::seed_save_line() {
  if (!session_manager_ || !session_) return;
  Session state = *session_;
  state.messages = messages_;
  saved_file_ = session_file_name(state);
  saved_count_ = messages_.size();
  save_line_->seed(session_manager_->folder(), saved_file_, std::move(state));
}

// The session file and the index can fail independently, so each gets its own message. A failed
// save is shown to the user but does not end the run.
void AgentEngine::report_session_save(const PreparedSaveResult& written) {
  // The line has logged them as they happened.
  if (!written.file) output_->emit_error("Failed to save session: " + written.file.error().message);
  if (!written.index) output_->emit_error("Failed to update session index: " + written.index.error().message);
}

void AgentEngine::report_session_saves() {
  for (const auto& written : save_line_->take_results()) report_session_save(written);
}

boost::asio::awaitable<void> AgentEngine::save_session_off_thread() {
  if (!session_manager_ || !session_) co_return;
  save_line_->start(prepare_session_save());
  // A cancelled turn still waits for the save, so saves of one session never
  // overtake (the line writes them in order in any case). An owner that
  // waits for the saves itself needs them to last (their journal); any
  // other finds the files written when this returns.
  if (final_save_awaited_) {
    co_await save_line_->lasting();
  } else {
    co_await save_line_->idle();
  }
  report_session_saves();
}

// When the owner waits for the final save itself, this only starts it and returns. Its errors
// reach the output once `session_saved`, `session_written` or a later save collects the results.
boost::asio::awaitable<void> AgentEngine::save_session_at_end() {
  if (!session_manager_ || !session_) co_return;
  if (!final_save_awaited_) {
    co_await save_session_off_thread();
    co_return;
  }
  save_line_->start(prepare_session_save());
}

boost::asio::awaitable<void> AgentEngine::session_saved() {
  co_await save_line_->lasting();
  if (session_) report_session_saves();
}

boost::asio::awaitable<void> AgentEngine::session_written() {
  co_await save_line_->idle();
  if (session_) report_session_saves();
}

// The blocking counterpart of `save_session_off_thread`, for callers that are not coroutines. It
// holds up the calling thread until the line is done.
void AgentEngine::save_session() {
  if (!session_manager_ || !session_) return;
  save_line_->start(prepare_session_save());
  if (final_save_awaited_) {
    save_line_->wait_lasting();
  } else {
    save_line_->wait_idle();
  }
  report_session_saves();
}

// Answers every tool call of a trailing assistant message with an error result, because model APIs
// reject a history in which a tool use has no result. A second call does nothing, as the last
// message is then the user message added here.
void AgentEngine::abort_current_turn(std::string_view reason) {
  if (messages_.empty() || messages_.back().role != Role::Assistant) return;
  std::vector<ContentBlock> results;
  for (const auto& content : messages_.back().content) {
    const auto* call = std::get_if<block::ToolUse>(&content);
    if (call == nullptr) continue;
    logger()->info("closing pending tool_use after abort tool_use_id={} tool={}", call->id, call->name);
    output_->emit_tool_result(call->id, call->name, true, reason);
    results.emplace_back(block::ToolResult{call->id, std::string(reason), true});
  }
  if (results.empty()) return;
  messages_.push_back(Message::now(Role::User, std::move(results)));
  save_session();
}

AgentError AgentEngine::end_as_quit() {
  // Null unless a parent's approval was inherited. When set, it is the flag the parent created for
  // its batch, so siblings and the parent see the quit.
  if (quit_flag_) quit_flag_->store(true);
  abort_current_turn("Tool execution stopped: the user quit");
  // Also covers a quit with no pending calls, where `abort_current_turn` returns before saving.
  save_session();
  return AgentError::user_aborted();
}

// The confirmer, manager and writer are shared with the receiver, while the granted tools are a
// copy taken now. Each call makes a new quit flag, so a quit in one batch does not carry over to
// the next.
ParentApproval AgentEngine::parent_approval() const {
  return ParentApproval{confirmer_,       granted_tools_, approval_manager_,
                        protocol_writer_, msg_id_,        std::make_shared<std::atomic<bool>>(false),
                        grants_refused_};
}

void AgentEngine::inherit_approval(ParentApproval parent, SubAgentTag tag) {
  confirmer_ = std::move(parent.confirmer);
  granted_tools_ = std::move(parent.granted_tools);
  // A refusal set on either side stays; inheriting can't lift it.
  grants_refused_ = grants_refused_ || parent.grants_refused;
  approval_manager_ = std::move(parent.approval_manager);
  protocol_writer_ = std::move(parent.protocol_writer);
  sub_agent_tag_ = std::move(tag);
  quit_flag_ = std::move(parent.quit_flag);
  commands_ = CommandRegistry{};
}

// Applies the modifiers in call order, so a later one wins: models A and then B leave B. Fields
// that are not set leave the engine's value alone.
void AgentEngine::apply_context_modifiers(
    const std::vector<std::optional<engine_types::ContextModifier>>& modifiers) {
  for (const auto& entry : modifiers) {
    if (!entry) continue;
    const auto& modifier = *entry;
    if (modifier.model) model_ = *modifier.model;
    if (modifier.effort) effort_ = engine_types::effort_to_string(*modifier.effort);
    if (grants_refused_) {
      if (!modifier.allowed_tools.empty()) {
        logger()->debug("skill tool grants refused for this task tools=[{}]",
                        fmt::join(modifier.allowed_tools, ", "));
      }
    } else {
      for (const auto& name : modifier.allowed_tools) {
        if (std::find(granted_tools_.begin(), granted_tools_.end(), name) == granted_tools_.end()) {
          granted_tools_.push_back(name);
        }
        // The confirmer may be shared with sub-agents through `parent_approval`, so it is changed
        // only under its lock.
        std::lock_guard lock(confirmer_->mutex);
        confirmer_->confirmer.allow(name);
      }
    }
    switch (modifier.plan_mode.kind) {
      case engine_types::PlanModeChange::Kind::None:
        break;
      case engine_types::PlanModeChange::Kind::Enter:
        // Taken after this modifier's own grants were added above, so those survive the exit.
        plan_.saved_tools = granted_tools_;
        plan_.active = true;
        if (plan_active_flag_) plan_active_flag_->store(true);
        break;
      case engine_types::PlanModeChange::Kind::Exit:
        plan_.active = false;
        // Drops names added to `granted_tools_` during plan mode: with Read saved and Grep granted
        // since, the list is Read alone again.
        granted_tools_ = plan_.saved_tools;
        if (plan_active_flag_) plan_active_flag_->store(false);
        break;
    }
  }
}

// Empty for an engine that has inherited an approval, since that replaces its registry with an
// empty one.
std::vector<std::pair<std::string, std::string>> AgentEngine::slash_command_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& command : commands_.commands()) {
    list.emplace_back(std::string(command->name()), std::string(command->description()));
  }
  return list;
}

}  // namespace mirbex::engine_agent
