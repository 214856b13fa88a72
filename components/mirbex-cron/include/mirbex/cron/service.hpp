#pragma once
// The one scheduled-job service of the process: creates, changes, disables
// and removes jobs, arms their timers at start-up and after every change,
// runs a job when its timer fires and records the outcome (busy retries,
// rescheduling), keeps each job's saved skill, and removes a conversation's
// jobs when the conversation is deleted.
//
// Per-job lock: update, removal, disabling, busy-retry planning and
// rescheduling after a run hold the job's lock, so scheduling calls for one
// job never overlap. Creation (a new id), the tick, the run and the skill
// operations take none. The lock's entry exists only while somebody holds
// or waits for it, so it goes with the job on every path.
//
// Owners: a job belongs to the owner of its conversation. In normal mode
// the routes show and act on the caller's jobs only (visible_to), and
// events go to the owner's sockets; a job without a conversation is seen in
// local mode only.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/cron.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/hooks.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/cron/confirmation.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/events.hpp"
#include "mirbex/cron/executor.hpp"
#include "mirbex/cron/scheduler.hpp"
#include "mirbex/cron/types.hpp"
#include "mirbex/db/repository/cron.hpp"

namespace mirbex::conversation {
class ConversationRuntimeStateService;
class IRemoteConversationQueries;
}  // namespace mirbex::conversation

namespace mirbex::cron {

// What a card is replaced with when it is decided.
struct CardReplacement {
  std::string payload;
  std::optional<std::string> cron_job_id;  // only with a payload
};

// A card loaded for a decision.
struct PendingCard {
  db::ConversationArtifactRow row;
  ConfirmationPayload payload;
};

// Busy runs are tried again this long after they found their conversation
// busy.
inline constexpr std::int64_t kBusyRetryDelayMs = 30'000;
// The most jobs one user may have (in local mode: the whole server).
inline constexpr std::uint64_t kMaxJobsPerUser = 1000;

// A system resume writes the missed runs of this many jobs in one
// transaction (two updates and at most one notice each, at most 300
// statements). The batch holds the database's write lock for about 10 ms
// (measured in an unoptimised build on a loaded machine), so a user's write
// waits no longer than that behind it, and it costs one commit instead of up to 300;
// larger batches would save little more, as the commits are then no longer
// what a resume spends its time on.
inline constexpr std::size_t kResumeBatchJobs = 100;

// What the service stands on, handed over once. The executor carries the
// run's own collaborators (JobExecutorContext).
struct CronServiceDeps {
  std::shared_ptr<const db::ICronRepository> cron_repo;
  std::shared_ptr<CronScheduler> scheduler;
  std::shared_ptr<JobExecutor> executor;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  std::filesystem::path data_dir;
  bool local_mode = false;
  // Where cards are announced (the conversation event bus); none: nowhere.
  std::shared_ptr<conversation::ConversationRuntimeStateService> conversation_events;
  // The remote view of a conversation (for the device card view), held
  // weakly.
  std::weak_ptr<const conversation::IRemoteConversationQueries> remote_conversations;
  // How long after a busy run its retry comes (tests shorten it).
  std::chrono::milliseconds busy_retry_delay{kBusyRetryDelayMs};
  // The most jobs one user may have (tests lower it).
  std::uint64_t max_jobs_per_user = kMaxJobsPerUser;
};

class CronService final : public common::OnConversationDelete,
                          public std::enable_shared_from_this<CronService> {
 public:
  explicit CronService(CronServiceDeps deps);

  // The start-up pass: half-approved cards reopened, the runs a stop cut
  // settled (settle_run_in_flight), orphan jobs deleted, every enabled job
  // armed but for one whose timed run the start recorded. Never fails;
  // failures are logged.
  boost::asio::awaitable<void> init();
  // The cut runs init found, continued with their follow-ups
  // (JobExecutor::continue_run), once each; run once the server serves.
  boost::asio::awaitable<void> continue_cut_runs();
  boost::asio::awaitable<bool> is_orphan(CronJob job);

  // A stored row that cannot be read as a job is JobUnreadable (logged
  // with the reason, as the list logs it when it leaves the job out).
  boost::asio::awaitable<std::expected<CronJob, CronError>> get_job(std::string id);
  // As get_job; a job of another conversation is JobNotFound too, readable
  // or not.
  boost::asio::awaitable<std::expected<CronJob, CronError>> job_in_conversation(std::string conversation_id,
                                                                                std::string id);
  // The conversation a stored job names, read from its row whether the job
  // can be read or not; none without a row (or when the row cannot be
  // fetched at all).
  boost::asio::awaitable<std::optional<std::string>> stored_conversation_of(std::string id);
  boost::asio::awaitable<std::expected<std::vector<CronJob>, CronError>> list_jobs(
      std::optional<std::string> conversation_id);
  // Refused once the owner of the job's conversation has the most jobs a
  // user may have.
  boost::asio::awaitable<std::expected<CronJob, CronError>> add_job(
      api_types::cron::CreateCronJobRequest request);
  boost::asio::awaitable<std::expected<CronJob, CronError>> update_job(
      std::string id, api_types::cron::UpdateCronJobRequest request);
  boost::asio::awaitable<std::expected<void, CronError>> remove_job(std::string id);
  // False when there is no such job.
  boost::asio::awaitable<std::expected<bool, CronError>> disable_job(std::string id);

  boost::asio::awaitable<std::expected<bool, CronError>> has_skill(std::string id);
  boost::asio::awaitable<std::expected<void, CronError>> save_skill(std::string id, std::string content);
  boost::asio::awaitable<std::expected<void, CronError>> delete_skill(std::string id);

  // A timer fire: reads the job afresh, runs it and records the outcome.
  boost::asio::awaitable<void> tick(std::string id);
  boost::asio::awaitable<void> handle_execution_result(CronJob job, ExecutionResult result);
  // What a run that went out leaves for its end to write: its outcome, with
  // the Booked step of its record in flight (none for a run without one).
  struct RunBooking {
    std::string conversation_id;
    std::string run_id;
  };
  // A timed run's end: its outcome (a booking's) and its schedule moved on
  // (or a one-off switched off) in one write, then its timer armed.
  boost::asio::awaitable<void> reschedule_after_execution(CronJob job,
                                                          std::optional<RunBooking> booking = std::nullopt);

  // ---- runs outside the schedule (service_runs.cpp) ----
  // Prepares a run of the job at once (a disabled job too), starts it in the
  // executor's group and answers with its conversation; the outcome is
  // recorded by handle_run_now_result, which never touches the schedule.
  boost::asio::awaitable<std::expected<std::string, CronError>> run_now(std::string id);
  boost::asio::awaitable<void> handle_run_now_result(std::string id, ExecutionResult result);
  // After the machine slept: every enabled job that was due is recorded
  // missed (not run), its conversation told, a one-off switched off and a
  // recurring one moved on; every other enabled job re-armed. A job whose
  // run is in flight (its timed run under way, or held for a busy retry) is
  // left alone: that run goes ahead and records its own outcome. A due job
  // whose run-now is under way (its record in flight) is not told missed
  // either: its schedule moves on as a missed run's, and the run-now records
  // its own outcome. The missed
  // jobs' writes are made kResumeBatchJobs jobs at a time in one transaction
  // (the notice rows too, through the job repository); a batch that cannot
  // be written is written job by job as record_missed_execution,
  // insert_missed_job_tips and reschedule_after_missed do, so each failure is
  // the one job's and is logged as such. Events and notices go out per job,
  // in the order loaded, once the job's writes are stored.
  boost::asio::awaitable<void> handle_system_resume();

  boost::asio::awaitable<std::expected<void, CronError>> validate_job_workspace(CronJob job);
  boost::asio::awaitable<void> bind_existing_conversation_if_needed(CronJob job);

  // The conversation-delete cascade: the conversation's jobs are deleted in
  // one statement, then their timers cancelled and their removal announced.
  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override;

  // Whether the caller may see and act on the job (always in local mode).
  boost::asio::awaitable<bool> visible_to(const CronJob& job, std::string user_id);
  // Whether the caller owns the conversation (always in local mode).
  boost::asio::awaitable<bool> owns_conversation(std::string conversation_id, std::string user_id);

  // ---- agent commands and confirmation cards (service/confirmation) ----
  // Agent create and update commands are parked as cards in every
  // conversation; a delete takes effect at once and leaves a record.

  boost::asio::awaitable<std::expected<db::ConversationRow, CronError>> agent_conversation(
      std::string conversation_id);
  // The answer for the agent, or the error it is told.
  boost::asio::awaitable<std::expected<std::string, CronError>> agent_create(
      std::string conversation_id, conversation::CronCreateParams command);
  boost::asio::awaitable<std::expected<std::string, CronError>> agent_update(
      std::string conversation_id, conversation::CronUpdateParams command);
  boost::asio::awaitable<conversation::CronCommandResult> agent_list(std::string conversation_id);
  boost::asio::awaitable<conversation::CronCommandResult> agent_delete(std::string conversation_id,
                                                                       std::string job_id);
  // Carry out an approved command. `mode`, when given, is the permission
  // mode the job runs with (the one its card showed).
  boost::asio::awaitable<std::expected<CronJob, CronError>> create_job_from_agent(
      std::string conversation_id, conversation::CronCreateParams command,
      std::optional<std::optional<std::string>> mode = std::nullopt);
  boost::asio::awaitable<std::expected<CronJob, CronError>> update_job_from_agent(
      std::string conversation_id, conversation::CronUpdateParams command,
      std::optional<std::optional<std::string>> mode = std::nullopt);

  // A conversation holds at most this many pending confirmation cards, and
  // so do all the conversations of one scheduled job together (the runs of
  // a "new_conversation" job each start one); an agent's create or update
  // past either is refused (card_limit_refusal).
  static constexpr std::size_t kMaxPendingCards = 20;
  // The refusal the agent reads when the conversation, or the scheduled job
  // whose conversation it is, holds its most pending cards; none when there
  // is room.
  boost::asio::awaitable<std::optional<std::string>> card_limit_refusal(std::string conversation_id);
  // One "tips" warning in the conversation: `count` commands of a turn
  // were not parked because of the card limits.
  boost::asio::awaitable<void> tip_refused_cards(std::string conversation_id, std::size_t count);

  // Stores, announces and publishes a new pending card; its id.
  boost::asio::awaitable<std::expected<std::string, CronError>> request_confirmation(
      std::string conversation_id, ConfirmationPayload payload);
  // The compare-and-set of a card's status; none when no card of this
  // conversation had `from_status`.
  boost::asio::awaitable<std::expected<std::optional<db::ConversationArtifactRow>, CronError>>
  transition_card(std::string conversation_id, std::string artifact_id, std::string from_status,
                  std::string to_status, std::optional<CardReplacement> replacement = std::nullopt);
  // "saved" back to "pending" after a failed approval; never fails (logs).
  boost::asio::awaitable<void> reopen_card(std::string conversation_id, std::string artifact_id);
  void announce_card_resolved(const std::string& conversation_id, const std::string& artifact_id,
                              conversation::ToolOutcome outcome,
                              const conversation::DecidedBy& decider) const;
  // A pending card of a conversation the user owns.
  boost::asio::awaitable<std::expected<PendingCard, CronError>> pending_confirmation(
      std::string user_id, std::string conversation_id, std::string artifact_id);
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationArtifactResponse, CronError>>
  approve_confirmation_by(conversation::DecidedBy decider, std::string user_id, std::string conversation_id,
                          std::string artifact_id, std::optional<std::string> approving_device);
  boost::asio::awaitable<std::expected<api_types::conversation::ConversationArtifactResponse, CronError>>
  reject_confirmation_by(conversation::DecidedBy decider, std::string user_id, std::string conversation_id,
                         std::string artifact_id);
  // The user's pending cards as a device shows them (service/card_view).
  boost::asio::awaitable<std::expected<std::vector<card_view::CronCardView>, CronError>> pending_cards(
      std::string user_id);
  // Switches off every job a revoked device approved; how many.
  boost::asio::awaitable<std::size_t> disable_jobs_approved_by(std::string device_id);
  // The stored jobs whose approving device is `device_id` (its id text).
  boost::asio::awaitable<std::expected<std::vector<db::CronJobRow>, CronError>> jobs_approved_by(
      std::string device_id);

  bool local_mode() const { return local_mode_; }
  const std::shared_ptr<CronScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<JobExecutor>& executor() const { return executor_; }
  // The promise of the chat bridge's delivery of job turns, kept once at
  // start-up.
  const std::shared_ptr<common::Late<conversation::ChannelTurnDelivery>>& chat_delivery() const {
    return executor_->chat_delivery();
  }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // Holders and waiters of a job's lock right now (tests).
  std::size_t job_lock_users(const std::string& id) const { return job_locks_.users(id); }

 private:
  boost::asio::awaitable<common::async::KeyedMutex<std::string>::Guard> job_lock(std::string id);
  // The owner of the job's conversation, for its events.
  boost::asio::awaitable<Owner> owner_of(std::string conversation_id);
  // Refused (the cap in the text) when the owner has the most jobs a user
  // may have.
  boost::asio::awaitable<std::expected<void, CronError>> check_job_cap(Owner owner);
  // Whether the job's conversation is gone; none when that does not hold for
  // every job of the conversation alike (a claimed conversation, a failed
  // look-up, a new-conversation job).
  boost::asio::awaitable<std::optional<bool>> orphan_verdict(CronJob job);
  // A start-up's judgment of a run in flight before it, by its record: a
  // run whose prompt is not stored was never sent (the record is dropped,
  // the job fires as due); one whose outcome was not written yet is
  // recorded as run (a timed run moves its job on, a one-off switched off)
  // with its trigger card, and is not fired again whatever was changed of
  // its job since; one whose turn had not ended is kept for
  // continue_cut_runs, and its conversation's cut turn left to it. True
  // when a timed run's outcome was so recorded.
  boost::asio::awaitable<bool> settle_run_in_flight(db::CronRunRow run);
  // The stored row; JobNotFound without one.
  boost::asio::awaitable<std::expected<db::CronJobRow, CronError>> stored_row(std::string id);
  // The row a run's outcome is written to: none when it is gone or cannot be
  // read (logged).
  boost::asio::awaitable<std::optional<db::CronJobRow>> row_for_outcome(std::string id);
  boost::asio::awaitable<void> schedule_retry(std::string id);
  // Writes a run's outcome on its job; with a run id, in one transaction
  // with its record's Booked step (the record goes once its turn has ended
  // too).
  boost::asio::awaitable<std::expected<void, db::DbError>> store_outcome(std::string id,
                                                                         db::UpdateCronJobParams params,
                                                                         std::string run_id);
  // Binds a job without a conversation to the one its run made (none given:
  // nothing).
  boost::asio::awaitable<void> bind_lazily(std::string id, std::optional<std::string> conversation_id);
  boost::asio::awaitable<void> update_job_after_error(std::string id, std::string message);
  boost::asio::awaitable<void> update_job_after_success(std::string id, std::string conversation_id,
                                                        std::string run_id);
  boost::asio::awaitable<void> record_missed_execution(const CronJob& job);
  boost::asio::awaitable<void> insert_missed_job_tips(const CronJob& job);
  boost::asio::awaitable<void> reschedule_after_missed(const CronJob& job);
  // The halves of a missed run after its writes: the notice streamed, the
  // timer cancelled or re-armed (`stored`: whether the new next run was
  // written), "cron.job-executed"; and the log line of a missed job.
  boost::asio::awaitable<void> stream_missed_notice(const CronJob& job, const std::string& text);
  void rearm_after_missed(const CronJob& job, std::optional<std::int64_t> next, bool stored);
  boost::asio::awaitable<void> announce_missed(const CronJob& job);
  static void log_missed(const CronJob& job);
  // One missed job with a write per step; a batch of them in one write.
  boost::asio::awaitable<void> resume_missed_job(const CronJob& job);
  boost::asio::awaitable<void> resume_missed_batch(const std::vector<CronJob>& jobs);

  // The deletion record of an agent's delete command (logs its failures).
  boost::asio::awaitable<void> record_agent_deletion(std::string conversation_id, CronJob job);
  // The card view of one pending card.
  boost::asio::awaitable<card_view::CronCardView> card_view_of(std::string user_id,
                                                               const db::ConversationArtifactRow& card,
                                                               ConfirmationPayload payload, std::int64_t now);
  void publish_card_event(const std::string& conversation_id, conversation::ConversationEvent event) const;
  std::shared_ptr<const conversation::IRemoteConversationQueries> remote_conversations() const;

  // A run in flight that init found and continue_cut_runs takes up.
  struct CutRun {
    CronJob job;
    db::CronRunRow run;
  };

  std::shared_ptr<const db::ICronRepository> cron_repo_;
  std::shared_ptr<CronScheduler> scheduler_;
  std::shared_ptr<JobExecutor> executor_;
  CronEventEmitter emitter_;
  std::filesystem::path data_dir_;
  bool local_mode_;
  common::async::KeyedMutex<std::string> job_locks_;
  std::int64_t retry_delay_ms_;
  std::uint64_t max_jobs_per_user_;
  std::shared_ptr<conversation::ConversationRuntimeStateService> card_events_;
  std::weak_ptr<const conversation::IRemoteConversationQueries> remote_conversations_;
  std::mutex cut_runs_mutex_;
  std::vector<CutRun> cut_runs_;  // guarded by cut_runs_mutex_
};

}  // namespace mirbex::cron
