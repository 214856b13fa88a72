#pragma once
// JobExecutor: turns one due scheduled job into one agent turn through the
// scheduled jobs' own conversation service. A run finds or creates the job's
// conversation, gets its agent task with the right workspace and session
// mode, decides whether the turn's reply goes to a chat, sends the job's
// prompt as a hidden user message, leaves a cron-trigger card and, for a job
// that runs in a fresh conversation without a saved skill, waits for the
// turn's end and hands the workspace to the skill-suggestion detector. The
// run ends once the turn is accepted; it never waits for the answer.
//
// One executor per process, shared by the cron service and its routes. Four
// handles come later in start-up and live in set-once cells (the first
// handle stays). Background work (the follow-up, the detector's checks, a
// run's mode set back after its turn) runs in the executor's task group.
//
// A conversation's extra is rewritten only under the conversation layer's
// per-conversation lock (lock_conversation_extra), so that the executor's
// rewrites and every other writer's run one after another.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/conversation/channel_delivery.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/skill_suggest.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/repository/assistant.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/cron.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/db/repository/settings.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::ai_agent {
class AgentRegistry;
class IWorkerTaskManager;
}  // namespace mirbex::ai_agent

namespace mirbex::cron {

// The owner of conversations that jobs create or send to when no owner is
// known.
inline constexpr std::string_view kSystemDefaultUser = "system_default_user";

// The outcome of one run, handed back to the cron service.
struct ExecutionResult {
  struct Success {
    std::string conversation_id;  // where the prompt went
    // The id of the run's prompt message, which keys the run's record in
    // flight (empty: the run keeps none).
    std::string run_id = {};
    bool operator==(const Success&) const = default;
  };
  struct Busy {
    std::int64_t retry_count = 0;  // the job's retry count + 1
    bool operator==(const Busy&) const = default;
  };
  struct Skipped {
    bool operator==(const Skipped&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Success, Busy, Skipped, Failed>;

  ExecutionResult() : value(Skipped{}) {}
  template <class T>
  requires std::is_constructible_v<Value, T&&> ExecutionResult(T&& outcome)
      : value(std::forward<T>(outcome)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ExecutionResult&) const = default;

  Value value;
};

// A job's saved skill, loaded for a run.
struct SavedSkillContext {
  std::string name;  // "cron-" + the job id
  std::string content;
  bool operator==(const SavedSkillContext&) const = default;
};

// What the run-now preparation hands to execute_prepared.
struct PreparedExecution {
  std::string conversation_id;
  std::optional<SavedSkillContext> saved_skill;
};

// The prompt a run sends (hidden) into its conversation: the task execution
// prompt for "existing" jobs, the skill-context prompt for a new-conversation
// job with a saved skill, else the skill-request prompt, which asks the agent
// to leave SKILL_SUGGEST.md.
std::string build_prompt(const CronJob& job, const SavedSkillContext* saved_skill);
// The model of a conversation created for a built-in engine job; none for
// any other agent type or a blank backend.
std::optional<common::ProviderWithModel> resolve_model(const CronJob& job);
// The preset assistant a job names (is_preset true with a custom agent id).
std::optional<std::string> preset_assistant_id(const CronJob& job);
// root / "conversations" / <label>-temp-<id>; creates nothing.
std::filesystem::path default_temp_workspace_path(const std::filesystem::path& root, common::AgentType type,
                                                  std::optional<std::string_view> backend,
                                                  std::string_view conversation_id);

// Waits for the end of a turn ("finish" or "error", or the stream closed):
// true, or false when `limit` passed first. Lags are skipped.
boost::asio::awaitable<bool> wait_for_terminal_event(ai_agent::EventReceiver events,
                                                     std::chrono::milliseconds limit);
// The same on a receiver the caller keeps (to wait again after a limit).
boost::asio::awaitable<bool> wait_for_turn_end(ai_agent::EventReceiver& events,
                                               std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kTurnEndWait{120'000};

struct JobExecutorContext {
  // Root of default conversation workspaces ("conversations" below it).
  std::filesystem::path workspace_root;
  std::filesystem::path data_dir;
  std::shared_ptr<realtime::EventBroadcaster> event_bus;
  // The agent catalogue (none: no agent identity in created conversations).
  std::shared_ptr<ai_agent::AgentRegistry> agent_registry;
  // Where background work runs; required.
  std::shared_ptr<common::async::TaskGroup> tasks;
  // Optional collaborators (none: the run goes without what they give).
  std::shared_ptr<conversation::ChannelTurnDelivery> channel_delivery;
  std::shared_ptr<const db::ISettingsRepository> settings_repo;
  std::shared_ptr<const db::IMarketInstallRepository> market_install_repo;
  std::shared_ptr<const db::IAssistantDefinitionRepository> assistant_definition_repo;
  // Where a run's record in flight is kept (none: runs keep none).
  std::shared_ptr<const db::ICronRepository> runs;
};

class JobExecutor {
 public:
  JobExecutor(std::shared_ptr<ai_agent::IWorkerTaskManager> worker_task_manager,
              std::shared_ptr<const db::IConversationRepository> conversation_repo,
              std::shared_ptr<conversation::IConversationSending> conversation_service,
              JobExecutorContext context);

  // Ends the background checks it started (the skill suggestions) and
  // returns once they have ended; the owner awaits it at the stop.
  boost::asio::awaitable<void> stop() const;

  // ---- the run ----
  // A timed run: saved skill, workspace check, target conversation, busy
  // pre-check, then the run proper with busy retries.
  boost::asio::awaitable<ExecutionResult> execute(CronJob job) const;
  // A run-now after its preparation: a send refused as busy is a failure.
  boost::asio::awaitable<ExecutionResult> execute_prepared(CronJob job, PreparedExecution prepared) const;
  boost::asio::awaitable<ExecutionResult> execute_inner_with_busy_retry(
      CronJob job, std::string conversation_id, std::optional<SavedSkillContext> saved_skill,
      bool retry_on_busy) const;
  // A run in flight whose turn had not ended at a stop, after the start
  // (once the conversations' recovery has run), with the run's own
  // follow-ups as its record keeps them: when the conversation's cut turn is
  // the run's, it is continued once from what it kept, in the session mode
  // the run applied and with its answer relayed to the run's chat; then, as
  // when the turn had ended, the mode is set back and the record settled
  // once the turn has ended. Another cut turn of the conversation (left to
  // this road) is continued as the start continues any.
  boost::asio::awaitable<void> continue_run(CronJob job, db::CronRunRow run) const;
  // The run's trigger card, stored (under an id of the run's, so a second
  // store of the same run's card replaces it) and announced; failures are
  // logged.
  boost::asio::awaitable<void> upsert_cron_trigger_artifact(const CronJob& job, std::string conversation_id,
                                                            std::string owner, std::string run_id) const;

  // ---- shared small operations ----
  boost::asio::awaitable<std::expected<std::optional<db::ConversationRow>, CronError>> get_conversation_row(
      std::string conversation_id) const;
  boost::asio::awaitable<std::expected<std::optional<SavedSkillContext>, CronError>> prepare_saved_skill(
      CronJob job) const;
  // Busy below the retry limit, else Skipped.
  ExecutionResult handle_busy(const CronJob& job) const;
  bool is_conversation_claimed(std::string_view conversation_id) const;

  // ---- target conversation ----
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_conversation(
      CronJob job, std::optional<std::string> saved_skill_name) const;
  boost::asio::awaitable<std::expected<std::string, CronError>> create_new_conversation(
      CronJob job, std::optional<std::string> saved_skill_name) const;
  boost::asio::awaitable<std::expected<void, CronError>> ensure_assistant_available(CronJob job) const;
  // Tags the conversation's extra with the job ("cron_job_id", "cronJobId",
  // "cron_owned_conversation" false) unless it names the job already; a
  // missing conversation is left alone.
  boost::asio::awaitable<std::expected<void, CronError>> bind_cron_job_to_conversation(
      std::string conversation_id, std::string job_id) const;
  // Removes the tag when it names the job.
  boost::asio::awaitable<std::expected<void, CronError>> unbind_cron_job_from_conversation(
      std::string conversation_id, std::string job_id) const;
  boost::asio::awaitable<std::expected<PreparedExecution, CronError>> prepare_run_now(CronJob job) const;

  // ---- workspace ----
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_job_workspace_raw(CronJob job) const;
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_execution_workspace_raw(
      CronJob job, std::string conversation_id) const;
  boost::asio::awaitable<std::expected<void, CronError>> validate_runtime_job_workspace(CronJob job) const;
  // Stores the trimmed workspace unless the conversation has a non-blank
  // one; a missing conversation is left alone.
  boost::asio::awaitable<std::expected<void, CronError>> persist_workspace_if_missing(
      std::string conversation_id, std::string workspace) const;

  // ---- session mode ----
  // The job's mode applied to the agent; the mode the agent had before when
  // it was switched (none when nothing was switched).
  boost::asio::awaitable<std::expected<std::optional<std::string>, CronError>> ensure_agent_session_mode(
      const CronJob& job, const ai_agent::AgentInstance& agent) const;

  // ---- skill suggestions ----
  void spawn_skill_suggest_flow(ai_agent::EventReceiver events, std::string conversation_id,
                                std::string job_id, std::string workspace) const;

  // ---- notices ----
  // A "tips" message stored in the conversation and published on its event
  // bus.
  boost::asio::awaitable<std::expected<void, CronError>> insert_tips_message(std::string conversation_id,
                                                                             std::string text,
                                                                             std::string tips_type) const;
  // The two halves of insert_tips_message, for a caller that stores the row
  // itself (a batch of writes): the row with a new id and the current time,
  // and its publication once it is stored.
  static db::MessageRow tips_message_row(std::string conversation_id, const std::string& text,
                                         const std::string& tips_type);
  void publish_stored_message(db::MessageRow row) const;

  const std::filesystem::path& data_dir() const { return context_.data_dir; }
  const std::shared_ptr<const db::IConversationRepository>& conversations() const {
    return conversation_repo_;
  }
  const std::shared_ptr<conversation::IConversationSending>& conversation_service() const {
    return conversation_service_;
  }
  const std::shared_ptr<common::async::TaskGroup>& tasks() const { return context_.tasks; }
  const SkillSuggestDetector& skill_suggest_detector() const { return skill_suggest_detector_; }
  SkillSuggestDetector& skill_suggest_detector() { return skill_suggest_detector_; }
  // The chat delivery: the chat bridge's once it is there, else the
  // context's.
  std::shared_ptr<conversation::ChannelTurnDelivery> channel_delivery() const {
    auto kept = chat_delivery_->get();
    return kept ? kept : context_.channel_delivery;
  }
  // The promise of the chat bridge's delivery, which is built after the
  // jobs: kept once at start-up.
  const std::shared_ptr<common::Late<conversation::ChannelTurnDelivery>>& chat_delivery() const {
    return chat_delivery_;
  }

 private:
  const std::shared_ptr<const db::ISettingsRepository>& settings_repo() const {
    return context_.settings_repo;
  }
  const std::shared_ptr<const db::IMarketInstallRepository>& market_install_repo() const {
    return context_.market_install_repo;
  }
  const std::shared_ptr<const db::IAssistantDefinitionRepository>& assistant_definition_repo() const {
    return context_.assistant_definition_repo;
  }

  // The run reads its conversation row once and works from it for the
  // workspace, the skills and the owner.
  static std::string execution_workspace_of(const CronJob& job,
                                            const std::optional<db::ConversationRow>& row);
  static std::vector<std::string> resolve_task_skill_names(
      const CronJob& job, const std::optional<SavedSkillContext>& saved_skill,
      const db::ConversationRow& row);
  static std::string resolve_target_conversation_user_id(const db::ConversationRow& row);
  // Whether a run of the job makes a conversation of its own (a
  // new-conversation job, or one bound to none) rather than using the one
  // it is bound to.
  static bool runs_in_new_conversation(const CronJob& job);
  boost::asio::awaitable<std::expected<std::string, CronError>> resolve_conversation_owner_user_id(
      const CronJob& job) const;
  Json build_conversation_extra(const CronJob& job, const std::optional<std::string>& saved_skill_name) const;
  boost::asio::awaitable<std::optional<std::string>> rules_language() const;
  // The end of a run's turn: a mode the run applied is set back once the
  // turn has ended (or two minutes passed), unless the agent's mode changed
  // meanwhile, and the run's record is settled once the turn has ended,
  // unless a stop ended it (the record then stays for the next start).
  void spawn_run_end(ai_agent::EventReceiver events, ai_agent::AgentInstance agent,
                     std::optional<std::string> applied_mode, std::optional<std::string> previous_mode,
                     std::string run_id) const;
  // Reads the conversation's extra, lets `change` edit it (false: nothing to
  // write) and stores it, all under the conversation's extra lock.
  boost::asio::awaitable<std::expected<void, CronError>> rewrite_extra(
      std::string conversation_id, std::function<bool(Json&)> change) const;

  std::shared_ptr<ai_agent::IWorkerTaskManager> worker_task_manager_;
  std::shared_ptr<const db::IConversationRepository> conversation_repo_;
  std::shared_ptr<conversation::IConversationSending> conversation_service_;
  JobExecutorContext context_;
  SkillSuggestDetector skill_suggest_detector_;
  std::shared_ptr<common::Late<conversation::ChannelTurnDelivery>> chat_delivery_ =
      std::make_shared<common::Late<conversation::ChannelTurnDelivery>>();
};

}  // namespace mirbex::cron
