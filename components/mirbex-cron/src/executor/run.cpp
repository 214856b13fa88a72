// The run proper: from the job and its target conversation to an accepted
// hidden prompt, with the session mode, the chat relay, the trigger card and
// the skill-suggestion follow-up; and the session-mode step.

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/events.hpp"
#include "mirbex/cron/executor.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The text elements of the "skills" array of a conversation's extra, in
// order; nothing for extra that is not JSON or has no such array.
std::vector<std::string> conversation_skills(const std::string& extra_text) {
  std::vector<std::string> skills;
  auto parsed = common::json::parse(extra_text);
  if (!parsed || !parsed->is_object()) return skills;
  auto it = parsed->find("skills");
  if (it == parsed->end() || !it->is_array()) return skills;
  for (const auto& item : *it)
    if (item.is_string()) skills.push_back(item.get<std::string>());
  return skills;
}

// The text of a stored user message (its content's "content").
std::string stored_text(const db::MessageRow& row) {
  const auto parsed = common::json::parse(row.content);
  if (!parsed || !parsed->is_object()) return {};
  const auto it = parsed->find("content");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Folds a missing text and a blank one into the same empty result, so callers have one case to
// test: " plan " gives "plan", while "   " gives nothing. Both the mode and the workspace of a
// job's agent config pass through here before use.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(common::trim_white_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Switches the agent to `mode`: an ACP agent through its manager, the
// built-in engine through its approval mode.
asio::awaitable<std::expected<void, ai_agent::AgentError>> switch_agent_mode(ai_agent::AgentInstance agent,
                                                                             std::string mode) {
  // The built-in engine's switch is a plain call with no result to check, so success is returned
  // at once. The ACP switch is awaited and can fail, which is why callers have to look at the
  // result.
  if (const auto* engine = agent.mirbex()) {
    (*engine)->set_mode(mode);
    co_return std::expected<void, ai_agent::AgentError>();
  }
  co_return co_await (*agent.acp())->set_mode(std::move(mode));
}

// The mode the agent had before a run comes back, unless somebody chose
// another mode since the run applied its own.
asio::awaitable<void> set_mode_back(ai_agent::AgentInstance agent, std::string applied_mode,
                                    std::string previous_mode) {
  std::expected<ai_agent::AgentModeResponse, ai_agent::AgentError> now;
  now = co_await agent.get_mode();
  const std::string conversation_id = agent.conversation_id();
  if (!now) {
    executor_logger()->warn(
        "Could not read the session mode to set it back after a cron run conversation_id={} error={}",
        conversation_id, now.error().to_string());
    // Without the current mode there is no telling a mode somebody chose from the one the run
    // applied, so the mode is left as it is.
    co_return;
  }
  // With A before the run and B applied by it, a reading of B leads back to A, while a reading of
  // C is somebody's own choice and stays. The applied mode must therefore be in the form get_mode
  // reports, or the comparison would fail for a mode nobody touched.
  if (now->mode != applied_mode) {
    executor_logger()->info("Session mode changed during the cron run; keeping it conversation_id={} mode={}",
                            conversation_id, now->mode);
    co_return;
  }
  std::expected<void, ai_agent::AgentError> switched;
  switched = co_await switch_agent_mode(agent, previous_mode);
  if (!switched) {
    executor_logger()->warn(
        "Failed to set the session mode back after a cron run conversation_id={} mode={} error={}",
        conversation_id, previous_mode, switched.error().to_string());
    co_return;
  }
  executor_logger()->info(
      "Session mode set back after the cron run conversation_id={} from_mode={} to_mode={}", conversation_id,
      applied_mode, previous_mode);
}

// How long a run's record waits for its turn's end after the mode's wait:
// a turn outlives it only when nothing ends it at all.
constexpr std::chrono::hours kRunEndWait{24};

// The end of a run's turn: the mode set back once the turn has ended (or
// two minutes passed), then the run's record settled once the turn has
// ended, unless the server's stop ended it: that turn is cut, and the next
// start continues it with the run's follow-ups from the record.
asio::awaitable<void> end_of_run(ai_agent::EventReceiver events, ai_agent::AgentInstance agent,
                                 std::optional<std::string> applied_mode,
                                 std::optional<std::string> previous_mode,
                                 std::shared_ptr<const db::ICronRepository> runs,
                                 std::shared_ptr<conversation::ConversationRuntimeStateService> state,
                                 std::string run_id) {
  bool ended = false;
  // The receiver is passed without a move because the second wait further down may need it again.
  ended = co_await wait_for_turn_end(events, kTurnEndWait);
  // Read after the wait, since a stop can begin while the turn is still running. Without a state
  // service the server counts as running.
  const bool stopping = state && state->is_shutting_down();
  // On a stop both modes stay in the run's record and the agent is left alone: continue_run either
  // runs the cut turn again in the applied mode or sets the previous one back.
  if (applied_mode && previous_mode && !stopping) {
    if (!ended)
      executor_logger()->warn(
          "No end of the cron turn seen; setting its session mode back conversation_id={}",
          agent.conversation_id());
    // The mode goes back before the record is settled, so the record still holds both modes as
    // unfinished work if the process ends between the two steps.
    co_await set_mode_back(agent, *applied_mode, *previous_mode);
  }
  // The run id is empty when the run was sent without a run store. There is then no record to
  // settle, and the mode was the whole job.
  if (!runs || run_id.empty()) co_return;
  // Runs only when the first wait timed out. A turn of ten minutes has its mode set back after
  // two, but its record is settled at about ten, when the turn has really ended.
  if (!ended) ended = co_await wait_for_turn_end(events, kRunEndWait);
  // The stop is asked about again because up to a day may have passed since the first reading. A
  // record left unsettled here is what lets the next start find the run.
  if (!ended || (state && state->is_shutting_down())) co_return;
  std::expected<void, db::DbError> settled;
  settled = co_await runs->settle_run(run_id, db::CronRunStep::Ended);
  if (!settled)
    executor_logger()->warn("Failed to record the end of a cron run conversation_id={} run_id={} error={}",
                            agent.conversation_id(), run_id, settled.error().to_string());
}

// Runs apart from the run that spawned it, so its arguments are taken by value and do not depend
// on the caller's frame. The receiver has to come from before the send, or the end of a short turn
// could be missed and the wait would run to its limit. A timeout gives up the check, because the
// job's work may still be half done.
asio::awaitable<void> follow_up_skill_suggestion(ai_agent::EventReceiver events, std::string conversation_id,
                                                 std::string job_id, std::string workspace,
                                                 SkillSuggestDetector detector) {
  bool ended = false;
  ended = co_await wait_for_terminal_event(std::move(events), kTurnEndWait);
  if (!ended) {
    executor_logger()->warn(
        "Timed out waiting for cron turn completion before skill suggestion check conversation_id={} "
        "job_id={}",
        conversation_id, job_id);
    co_return;
  }
  detector.schedule_check(std::move(conversation_id), std::move(job_id), std::move(workspace));
}

}  // namespace

// The path of a scheduled run. It prepares the saved skill, checks the workspace, finds or creates
// the conversation and then hands over to the common part. Errors come back as a Failed result
// with their text, and a busy conversation goes to handle_busy instead of counting as a failure.
asio::awaitable<ExecutionResult> JobExecutor::execute(CronJob job) const {
  std::expected<std::optional<SavedSkillContext>, CronError> skill;
  skill = co_await prepare_saved_skill(job);
  if (!skill) {
    executor_logger()->error("Failed to prepare saved cron skill job_id={} error={}", job.id,
                             skill.error().to_string());
    co_return ExecutionResult::Failed{skill.error().to_string()};
  }
  std::expected<void, CronError> workspace;
  // Comes before resolve_conversation, which may create a conversation: a job whose folder is gone
  // then fails without leaving a new, empty conversation behind at each attempt.
  workspace = co_await validate_runtime_job_workspace(job);
  if (!workspace) {
    executor_logger()->error("Failed cron workspace validation job_id={} error={}", job.id,
                             workspace.error().to_string());
    co_return ExecutionResult::Failed{workspace.error().to_string()};
  }
  // Only the name is copied out. The whole skill context is still needed afterwards for the prompt
  // and for the skills of the turn.
  std::optional<std::string> skill_name;
  if (*skill) skill_name = (*skill)->name;
  std::expected<std::string, CronError> conversation_id;
  conversation_id = co_await resolve_conversation(job, std::move(skill_name));
  if (!conversation_id) {
    executor_logger()->error("Failed to resolve conversation job_id={} error={}", job.id,
                             conversation_id.error().to_string());
    co_return ExecutionResult::Failed{conversation_id.error().to_string()};
  }
  // An early way out before an agent is built or a mode is changed. It does not reserve the
  // conversation, which can still become busy before the send; the Busy result of the send covers
  // that gap.
  if (is_conversation_claimed(*conversation_id)) {
    executor_logger()->info(
        "Cron target conversation already has an active turn; scheduling retry job_id={} conversation_id={}",
        job.id, *conversation_id);
    co_return handle_busy(job);
  }
  co_return co_await execute_inner_with_busy_retry(std::move(job), std::move(*conversation_id),
                                                   std::move(*skill), true);
}

// The second half of a run-now, after prepare_run_now has done the skill, the workspace check and
// the target conversation. Those steps are not repeated here, as a second resolve could create a
// second conversation. The false at the end turns a busy conversation into a failure instead of a
// scheduled retry.
asio::awaitable<ExecutionResult> JobExecutor::execute_prepared(CronJob job,
                                                               PreparedExecution prepared) const {
  co_return co_await execute_inner_with_busy_retry(std::move(job), std::move(prepared.conversation_id),
                                                   std::move(prepared.saved_skill), false);
}

std::vector<std::string> JobExecutor::resolve_task_skill_names(
    const CronJob& job, const std::optional<SavedSkillContext>& saved_skill, const db::ConversationRow& row) {
  std::vector<std::string> skills;
  // A job in new-conversation mode brings just its saved skill, if it has one. In the other mode
  // the conversation's own stored skills apply, and the saved skill is not added to them.
  if (job.execution_mode == ExecutionMode::NewConversation) {
    if (saved_skill) skills.push_back(saved_skill->name);
    return skills;
  }
  return conversation_skills(row.extra);
}

std::string JobExecutor::resolve_target_conversation_user_id(const db::ConversationRow& row) {
  // The prompt needs some owner to be sent as, so a row with a blank user_id falls back to the
  // system default user.
  if (common::is_blank(row.user_id)) return std::string(kSystemDefaultUser);
  return row.user_id;
}

// Stores the card first and broadcasts the row the store returned, so listeners get what was
// saved. Failures are only logged: the prompt has been accepted by now, and a missing card must
// not make a run that went out look failed.
asio::awaitable<void> JobExecutor::upsert_cron_trigger_artifact(const CronJob& job,
                                                                std::string conversation_id,
                                                                std::string owner, std::string run_id) const {
  auto row = build_cron_trigger_artifact(conversation_id, job, common::now_ms(), run_id);
  std::expected<db::ConversationArtifactRow, db::DbError> stored;
  stored = co_await conversation_repo_->upsert_artifact(std::move(row));
  if (!stored) {
    executor_logger()->warn(
        "Failed to persist/broadcast cron trigger artifact job_id={} conversation_id={} error={}", job.id,
        conversation_id, stored.error().to_string());
    co_return;
  }
  auto sent = broadcast_artifact(*context_.event_bus, *stored, Owner(std::move(owner)));
  if (!sent)
    executor_logger()->warn(
        "Failed to persist/broadcast cron trigger artifact job_id={} conversation_id={} error={}", job.id,
        conversation_id, sent.error().to_string());
}

// Has three outcomes the caller must keep apart: an empty value when nothing was switched, the
// earlier mode when a switch took place, and an error when the mode could not be read or set. The
// earlier mode is what the end of the run restores, so an empty value also means there is nothing
// to restore.
asio::awaitable<std::expected<std::optional<std::string>, CronError>> JobExecutor::ensure_agent_session_mode(
    const CronJob& job, const ai_agent::AgentInstance& agent) const {
  std::optional<std::string> none;
  if (!job.agent_config) co_return none;
  const auto wanted = trimmed_text(job.agent_config->mode);
  if (!wanted) co_return none;
  std::expected<ai_agent::AgentModeResponse, ai_agent::AgentError> current;
  // Read before the switch, since afterwards the earlier mode could no longer be learned from the
  // agent.
  current = co_await agent.get_mode();
  if (!current)
    co_return std::unexpected(
        CronError::scheduler(fmt::format("get session mode: {}", current.error().to_string())));
  // An agent already in the wanted mode reports no change. The end of the run then leaves the mode
  // alone, instead of "restoring" something the run did not alter.
  if (current->mode == *wanted) co_return none;
  std::expected<void, ai_agent::AgentError> switched;
  switched = co_await switch_agent_mode(agent, *wanted);
  if (!switched)
    co_return std::unexpected(CronError::scheduler(
        fmt::format("set session mode to {}: {}", *wanted, switched.error().to_string())));
  executor_logger()->info(
      "Applied cron session mode before execution conversation_id={} from_mode={} to_mode={} initialized={}",
      agent.conversation_id(), current->mode, *wanted, current->initialized);
  co_return std::optional<std::string>(current->mode);
}

// Hands the wait to the task set, so the run can return its result without waiting for the turn.
// With no task set there is no skill check at all.
void JobExecutor::spawn_skill_suggest_flow(ai_agent::EventReceiver events, std::string conversation_id,
                                           std::string job_id, std::string workspace) const {
  if (!context_.tasks) return;
  context_.tasks->spawn(
      follow_up_skill_suggestion(std::move(events), std::move(conversation_id), std::move(job_id),
                                 std::move(workspace), skill_suggest_detector_),
      "cron-skill-suggest-follow-up");
}

// The receiver must have been subscribed before the send, so that the end of the turn cannot pass
// unseen. Give both modes or neither: end_of_run sets a mode back only when it has the pair.
void JobExecutor::spawn_run_end(ai_agent::EventReceiver events, ai_agent::AgentInstance agent,
                                std::optional<std::string> applied_mode,
                                std::optional<std::string> previous_mode, std::string run_id) const {
  if (!context_.tasks) return;
  context_.tasks->spawn(
      end_of_run(std::move(events), std::move(agent), std::move(applied_mode), std::move(previous_mode),
                 context_.runs, conversation_service_->runtime_state(), std::move(run_id)),
      "cron-run-end");
}

// The part shared by scheduled runs and run-now. Everything that must not miss the start of the
// turn, meaning the subscriptions and the run's record, is in place before the send, and
// everything that assumes a turn, such as the relay and the card, comes after its acceptance.
// retry_on_busy decides whether a Busy answer leads to handle_busy or to a failure, and whether
// the record gets a due time.
asio::awaitable<ExecutionResult> JobExecutor::execute_inner_with_busy_retry(
    CronJob job, std::string conversation_id, std::optional<SavedSkillContext> saved_skill,
    bool retry_on_busy) const {
  // 1. The conversation row.
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(conversation_id);
  if (!row) {
    executor_logger()->error(
        "Failed to load conversation row for cron model resolution job_id={} conversation_id={} error={}",
        job.id, conversation_id, row.error().to_string());
    co_return ExecutionResult::Failed{row.error().to_string()};
  }
  // The row is read again here, so a conversation deleted since the target was resolved ends the
  // run at this point.
  if (!*row) co_return ExecutionResult::Failed{fmt::format("conversation {} not found", conversation_id)};
  db::ConversationRow conversation = std::move(**row);

  // 2. The execution workspace, and 3. the skills injected into the turn,
  // both from the row just read.
  const std::string workspace(common::trim_white_space(execution_workspace_of(job, conversation)));
  std::vector<std::string> skills = resolve_task_skill_names(job, saved_skill, conversation);

  // 4. The agent task's options from the session context.
  if (auto allowed = conversation::reject_deprecated_runtime_row(conversation); !allowed) {
    executor_logger()->error(
        "Failed to build cron agent session context job_id={} conversation_id={} error={}", job.id,
        conversation_id, allowed.error().to_string());
    co_return ExecutionResult::Failed{allowed.error().to_string()};
  }
  // Only the job's own workspace is an override. A blank one becomes no override at all, which
  // leaves the choice to the options built from the conversation.
  std::optional<std::string> override_workspace;
  if (job.agent_config) override_workspace = trimmed_text(job.agent_config->workspace);
  std::expected<ai_agent::BuildTaskOptions, conversation::ConversationError> options;
  options = co_await conversation_service_->build_task_options_with_workspace_override(
      conversation, std::move(override_workspace));
  if (!options) {
    executor_logger()->error(
        "Failed to build cron agent session context job_id={} conversation_id={} error={}", job.id,
        conversation_id, options.error().to_string());
    co_return ExecutionResult::Failed{options.error().to_string()};
  }

  // 5. The agent task.
  std::expected<ai_agent::AgentInstance, ai_agent::AgentError> built =
      std::unexpected(ai_agent::AgentError::internal("no agent task yet"));
  // Replaces the placeholder error that built starts with, so the error logged below is the
  // manager's own.
  built = co_await worker_task_manager_->get_or_build_task(conversation_id, std::move(*options));
  if (!built) {
    executor_logger()->error("Failed to get or build agent task job_id={} error={}", job.id,
                             built.error().to_string());
    co_return ExecutionResult::Failed{built.error().to_string()};
  }
  const ai_agent::AgentInstance agent = std::move(*built);

  // 6. The agent's own workspace written back where none is stored.
  if (workspace.empty()) {
    // Reached when the workspace rule gave a blank text, for instance a job without a workspace on
    // a conversation that stores none. The folder the agent really uses is then stored, so that
    // later runs read the same one.
    std::string used(common::trim_white_space(agent.workspace()));
    if (!used.empty()) {
      std::expected<void, CronError> persisted;
      persisted = co_await persist_workspace_if_missing(conversation_id, std::move(used));
      if (!persisted) {
        executor_logger()->error(
            "Failed to persist resolved cron workspace back to conversation job_id={} conversation_id={} "
            "error={}",
            job.id, conversation_id, persisted.error().to_string());
        // Nothing needs undoing yet: up to this step no mode has been switched and no record
        // written.
        co_return ExecutionResult::Failed{persisted.error().to_string()};
      }
    }
  }

  // 7. The job's session mode.
  std::expected<std::optional<std::string>, CronError> previous_mode;
  // From here on the agent may be in the job's mode, so a later exit without a turn has to go
  // through undo_mode.
  previous_mode = co_await ensure_agent_session_mode(job, agent);
  if (!previous_mode) {
    executor_logger()->error("Failed to apply cron session mode job_id={} conversation_id={} error={}",
                             job.id, conversation_id, previous_mode.error().to_string());
    co_return ExecutionResult::Failed{previous_mode.error().to_string()};
  }
  // Taken from the agent after the switch rather than from the job's text, because set_mode_back
  // compares it with a later get_mode answer. When it cannot be read it stays empty, and the steps
  // that depend on an applied mode are skipped.
  std::optional<std::string> applied_mode;
  if (*previous_mode) {
    std::expected<ai_agent::AgentModeResponse, ai_agent::AgentError> now;
    now = co_await agent.get_mode();
    if (now) applied_mode = now->mode;
  }
  // The end of the run's turn is watched from before the send: the mode is
  // set back and the run's record settled there.
  std::optional<ai_agent::EventReceiver> end_events;
  // Needed when there is a mode to set back or a record to settle; otherwise nothing waits for the
  // end of the turn.
  if (applied_mode || context_.runs) end_events = agent.subscribe();

  // 8. The prompt, and the follow-up's subscription before the send.
  const std::string prompt = build_prompt(job, saved_skill ? &*saved_skill : nullptr);
  // Subscribed for every run that gets this far, although only a new-conversation run without a
  // saved skill uses it after the send. For the others it is dropped when the function returns.
  std::optional<ai_agent::EventReceiver> follow_up_events = agent.subscribe();

  // 9. The chat relay. Its subscription is taken now, before the send, and
  // handed to the hook only once the send was accepted: a send that fails
  // or is refused as busy never leaves a relay behind that would carry a
  // later turn that is not the job's.
  std::optional<std::string> relay_source;
  std::optional<std::string> relay_chat;
  // The job's own target wins over the conversation's channel. A job that notifies chat A from a
  // conversation bound to chat B is relayed to A alone.
  if (job.notify_target) {
    relay_source = job.notify_target->plugin_id;
    relay_chat = job.notify_target->chat_id;
  } else if (conversation.channel_chat_id) {
    relay_source = conversation.source;
    relay_chat = conversation.channel_chat_id;
  }
  std::shared_ptr<conversation::ChannelTurnDelivery> hook;
  std::optional<ai_agent::EventReceiver> relay_events;
  if (!relay_chat) {
    // Not a reason to stop: the turn still runs and its answer stays in the conversation.
    executor_logger()->warn(
        "cron job has no notify_target and its conversation has no channel binding; result stays in-app and "
        "will "
        "NOT be pushed to any IM channel job_id={} conversation_id={}",
        job.id, conversation_id);
  } else if (hook = channel_delivery(); !hook) {
    executor_logger()->warn(
        "cron job is channel-bound but the channel delivery hook is not wired; result cannot be pushed "
        "job_id={} "
        "conversation_id={}",
        job.id, conversation_id);
  } else {
    executor_logger()->info(
        "cron turn will be relayed to IM channel job_id={} conversation_id={} source={} chat_id={}", job.id,
        conversation_id, relay_source.value_or("<none>"), *relay_chat);
    relay_events = agent.subscribe();
  }
  // A run that ends without a turn sets a mode it applied back at once.
  auto undo_mode = [&]() {
    // Applies only to a mode this run switched, and applied_mode is set only when previous_mode
    // holds a value, so the double dereference below is valid. The restore is spawned and gets its
    // arguments by value, so neither the failure result nor the lifetime of this frame depends on
    // it.
    if (!applied_mode || !context_.tasks) return;
    end_events.reset();
    context_.tasks->spawn(set_mode_back(agent, *applied_mode, **previous_mode), "cron-session-mode-restore");
  };

  // 10. The owner the prompt is sent as.
  const std::string owner = resolve_target_conversation_user_id(conversation);

  // 11. The run's record, on the disk before the send can be accepted: a
  // start that finds it knows the run a stop cut by its prompt's id,
  // whatever was changed of the job since, and makes up its follow-ups.
  db::CronRunRow run;
  if (context_.runs) {
    // One id serves as the key of the record and as the id of the prompt message. Step 12 puts it
    // in the request, and continue_run later compares it with the message of the cut turn to tell
    // whether that turn was this run's.
    run.message_id = conversation::ConversationService::mint_msg_id();
    run.job_id = job.id;
    run.conversation_id = conversation_id;
    // Only a scheduled run has a due time; a run-now leaves it unset.
    if (retry_on_busy) run.due_at = job.next_run_at;
    // The target is recorded only when a relay will really be handed over, so a continuation sends
    // to a chat just when the cut run was going to.
    if (hook && relay_events) {
      run.relay_source = relay_source;
      run.relay_chat = relay_chat;
    }
    // The modes are stored as a pair, because continue_run treats a record with only one of them
    // as having no mode to restore.
    if (applied_mode) {
      run.applied_mode = applied_mode;
      run.previous_mode = **previous_mode;
    }
    run.started_at = common::now_ms();
    std::expected<void, db::DbError> kept;
    // Awaited before the send on purpose. If the prompt went out first, a stop between the two
    // steps would leave a cut turn that no record ties to the job.
    kept = co_await context_.runs->put_run(run);
    // A run that cannot be recorded is not sent, and the mode is put back.
    if (!kept) {
      undo_mode();
      executor_logger()->error(
          "Failed to record the cron run before its send job_id={} conversation_id={} error={}", job.id,
          conversation_id, kept.error().to_string());
      co_return ExecutionResult::Failed{CronError(std::move(kept.error())).to_string()};
    }
  }

  // 12. The send.
  api_types::conversation::SendMessageRequest request;
  request.content = prompt;
  request.inject_skills = std::move(skills);
  request.hidden = true;
  // Without a run store no id was minted, and the request goes out without one.
  if (!run.message_id.empty()) request.message_id = run.message_id;
  std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError> sent;
  sent = co_await conversation_service_->send_message(owner, conversation_id, std::move(request),
                                                      worker_task_manager_);

  // 13. Its result.
  if (!sent) {
    // Comes before the kinds of failure are told apart, so a busy conversation gets its mode back
    // too. Its retry applies the job's mode afresh.
    undo_mode();
    if (!run.message_id.empty()) {
      // Not accepted: no run went out, and none is left in flight.
      std::expected<void, db::DbError> dropped;
      // A failed removal is only logged; the answer of the send still decides the result of the
      // run.
      dropped = co_await context_.runs->remove_run(run.message_id);
      if (!dropped)
        executor_logger()->warn(
            "Failed to drop the record of a cron run not sent job_id={} run_id={} error={}", job.id,
            run.message_id, dropped.error().to_string());
    }
    // The conversation was free when it was checked earlier and was taken since. A scheduled run
    // is tried again later, while a run-now falls through to the failure below.
    if (sent.error().kind() == conversation::ConversationError::Kind::Busy && retry_on_busy) {
      executor_logger()->warn(
          "Cron target conversation became busy during send; scheduling retry job_id={} conversation_id={} "
          "reason={}",
          job.id, conversation_id, sent.error().reason());
      co_return handle_busy(job);
    }
    executor_logger()->error("Failed to send cron job message job_id={} conversation_id={} error={}", job.id,
                             conversation_id, sent.error().to_string());
    co_return ExecutionResult::Failed{sent.error().to_string()};
  }

  // 14. After the accepted send.
  if (hook && relay_events)
    hook->relay_turn(conversation_id, relay_source, relay_chat, std::move(*relay_events));
  // Filled only along with applied_mode, so end_of_run receives the pair or nothing.
  std::optional<std::string> previous;
  if (applied_mode) previous = **previous_mode;
  if (end_events)
    spawn_run_end(std::move(*end_events), agent, applied_mode, std::move(previous), run.message_id);
  co_await upsert_cron_trigger_artifact(job, conversation_id, conversation.user_id, run.message_id);
  // A suggestion makes sense only where no saved skill exists yet and the conversation was made
  // for the job.
  if (!saved_skill && job.execution_mode == ExecutionMode::NewConversation)
    spawn_skill_suggest_flow(std::move(*follow_up_events), conversation_id, job.id, agent.workspace());
  executor_logger()->info("Cron job message sent successfully job_id={} conversation_id={}", job.id,
                          conversation_id);
  // Success means the prompt was accepted. The turn may still be running, and its end is handled
  // by the spawned tasks.
  co_return ExecutionResult::Success{conversation_id, run.message_id};
}

// Takes up a recorded run after a stop. If the cut turn began with the run's prompt, that prompt
// is sent again under its old id and the relay and end-of-run work are attached anew. If not, the
// run's turn had ended, and only the mode and the record are left to settle. The relay target and
// the modes come from the record, not from the job, which may have changed since.
asio::awaitable<void> JobExecutor::continue_run(CronJob job, db::CronRunRow run) const {
  const std::string conversation_id = run.conversation_id;
  // Only logs. The record stays unsettled unless the caller removes it, as is done for a deleted
  // conversation.
  auto give_up = [&](const std::string& error) {
    executor_logger()->warn("cut cron run not continued job_id={} conversation_id={} run_id={} error={}",
                            job.id, conversation_id, run.message_id, error);
  };
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await get_conversation_row(conversation_id);
  if (!row || !*row) {
    // Nothing is left to continue, nor a mode to set back.
    give_up(row ? fmt::format("conversation {} not found", conversation_id) : row.error().to_string());
    // Removed only when the read succeeded and found no row. After a failed read the conversation
    // may still exist, so its record is kept.
    if (row && context_.runs) co_await context_.runs->remove_run(run.message_id);
    co_return;
  }
  db::ConversationRow conversation = std::move(**row);
  std::optional<std::string> override_workspace;
  if (job.agent_config) override_workspace = trimmed_text(job.agent_config->workspace);
  std::expected<ai_agent::BuildTaskOptions, conversation::ConversationError> options;
  options = co_await conversation_service_->build_task_options_with_workspace_override(
      conversation, std::move(override_workspace));
  if (!options) co_return give_up(options.error().to_string());
  std::expected<ai_agent::AgentInstance, ai_agent::AgentError> built =
      std::unexpected(ai_agent::AgentError::internal("no agent task yet"));
  built = co_await worker_task_manager_->get_or_build_task(conversation_id, std::move(*options));
  if (!built) co_return give_up(built.error().to_string());
  // The agent is needed even when there is no prompt to send again, because setting the mode back
  // goes through it.
  const ai_agent::AgentInstance agent = std::move(*built);
  const std::string owner = resolve_target_conversation_user_id(conversation);
  std::expected<std::optional<db::CutTurn>, db::DbError> cut;
  cut = co_await conversation_repo_->get_cut_turn(conversation_id);
  if (!cut) co_return give_up(cut.error().to_string());
  std::optional<std::string> cut_prompt;
  // The cut turn belongs to the conversation, not to the run. With a run recorded as m1, a cut
  // message m1 is the run's own, while a cut message m2 shows that the turn of m1 was over before
  // the stop.
  if (*cut && (*cut)->asked) {
    const db::MessageRow& asked = *(*cut)->asked;
    if (asked.id == run.message_id) {
      // The text as it was stored, not a prompt built again, so a job edited in the meantime does
      // not change what the cut run asked.
      cut_prompt = stored_text(asked);
    } else if (!conversation.channel_chat_id) {
      // A later turn of the conversation was cut, not the run's.
      api_types::conversation::SendMessageRequest again;
      again.content = stored_text(asked);
      std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError> resent;
      resent = co_await conversation_service_->resend_stored(owner, conversation_id, asked.id,
                                                             std::move(again), worker_task_manager_);
      // A failure here concerns the other turn, so it is logged and the run's own record is still
      // settled below.
      if (!resent)
        executor_logger()->warn("cut turn not continued conversation_id={} msg_id={} error={}",
                                conversation_id, asked.id, resent.error().to_string());
    }
  }
  std::optional<std::string> applied_mode = run.applied_mode;
  // Both modes are needed: one to recognise the run's mode, the other to go back to. Half a pair
  // counts as none.
  if (!applied_mode || !run.previous_mode) applied_mode.reset();
  // Tests whether a prompt was found, not whether it has text: an empty stored text still counts
  // as the run's cut turn.
  if (!cut_prompt) {
    // The turn ended before the stop: what is left is its mode.
    if (applied_mode) co_await set_mode_back(agent, *applied_mode, *run.previous_mode);
    // Settled at once, as there is no turn left whose end spawn_run_end could wait for.
    if (context_.runs) co_await context_.runs->settle_run(run.message_id, db::CronRunStep::Ended);
    co_return;
  }
  // The continuation runs in the mode the run applied, as the cut turn did.
  if (applied_mode) {
    std::expected<ai_agent::AgentModeResponse, ai_agent::AgentError> now;
    now = co_await agent.get_mode();
    if (now && now->mode != *applied_mode) {
      std::expected<void, ai_agent::AgentError> switched;
      switched = co_await switch_agent_mode(agent, *applied_mode);
      // The continuation then runs in whatever mode the agent has. Forgetting the applied mode
      // keeps the end of the run from restoring over a mode it did not set.
      if (!switched) applied_mode.reset();
    }
    if (!now) applied_mode.reset();
  }
  // Subscribed without a condition, unlike in the first run: a record exists here, and its
  // settling waits for the end of the turn.
  ai_agent::EventReceiver end_events = agent.subscribe();
  std::shared_ptr<conversation::ChannelTurnDelivery> hook;
  std::optional<ai_agent::EventReceiver> relay_events;
  // The hook is fetched inside the condition, so without a recorded chat it is not asked for, and
  // without a hook no subscription is taken.
  if (run.relay_chat && (hook = channel_delivery())) relay_events = agent.subscribe();
  api_types::conversation::SendMessageRequest request;
  request.content = std::move(*cut_prompt);
  request.hidden = true;
  std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError> sent;
  // The prompt keeps the run's message id, so the record still matches it if this turn is cut as
  // well.
  sent = co_await conversation_service_->resend_stored(owner, conversation_id, run.message_id,
                                                       std::move(request), worker_task_manager_);
  if (!sent) {
    give_up(sent.error().to_string());
    // No turn was started, so there is no end to wait for and the mode goes back right away.
    if (applied_mode) co_await set_mode_back(agent, *applied_mode, *run.previous_mode);
    co_return;
  }
  executor_logger()->info("Cut cron run continued job_id={} conversation_id={} run_id={}", job.id,
                          conversation_id, run.message_id);
  if (hook && relay_events)
    hook->relay_turn(conversation_id, run.relay_source, run.relay_chat, std::move(*relay_events));
  std::optional<std::string> previous;
  if (applied_mode) previous = run.previous_mode;
  spawn_run_end(std::move(end_events), agent, applied_mode, std::move(previous), run.message_id);
}

}  // namespace mirbex::cron
