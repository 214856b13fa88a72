// The job service: construction from its deps, who owns a job's
// conversation, and the start-up pass that arms the enabled jobs and drops
// the orphans. The rest is in the service_*.cpp files (service_parts.hpp
// lists them).

#include "mirbex/cron/service.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

CronService::CronService(CronServiceDeps deps)
    : cron_repo_(std::move(deps.cron_repo)),
      scheduler_(std::move(deps.scheduler)),
      executor_(std::move(deps.executor)),
      emitter_(std::move(deps.broadcaster)),
      data_dir_(std::move(deps.data_dir)),
      local_mode_(deps.local_mode),
      retry_delay_ms_(deps.busy_retry_delay.count()),
      max_jobs_per_user_(deps.max_jobs_per_user),
      card_events_(std::move(deps.conversation_events)),
      remote_conversations_(std::move(deps.remote_conversations)) {}

asio::awaitable<common::async::KeyedMutex<std::string>::Guard> CronService::job_lock(std::string id) {
  co_return co_await job_locks_.lock(std::move(id));
}

asio::awaitable<Owner> CronService::owner_of(std::string conversation_id) {
  if (local_mode_) co_return Owner();
  // Nobody's: a job without a live conversation is seen in local mode only.
  Owner nobody(std::string{});
  if (common::is_blank(conversation_id)) co_return nobody;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(std::move(conversation_id));
  if (!row || !*row) co_return nobody;
  co_return Owner((*row)->user_id);
}

asio::awaitable<bool> CronService::owns_conversation(std::string conversation_id, std::string user_id) {
  if (local_mode_) co_return true;
  if (common::is_blank(conversation_id)) co_return false;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(std::move(conversation_id));
  co_return row&&* row && (*row)->user_id == user_id;
}

asio::awaitable<bool> CronService::visible_to(const CronJob& job, std::string user_id) {
  co_return co_await owns_conversation(job.conversation_id, std::move(user_id));
}

// ---- start-up ----

asio::awaitable<std::optional<bool>> CronService::orphan_verdict(CronJob job) {
  if (job.execution_mode != ExecutionMode::Existing) co_return std::optional<bool>();
  if (common::is_blank(job.conversation_id)) co_return std::optional<bool>(false);
  if (executor_->is_conversation_claimed(job.conversation_id)) co_return std::optional<bool>();
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(job.conversation_id);
  if (!row) {
    logger()->warn(
        "Failed to verify cron conversation during orphan cleanup job_id={} conversation_id={} error={}",
        job.id, job.conversation_id, row.error().to_string());
    co_return std::optional<bool>();
  }
  co_return std::optional<bool>(!row->has_value());
}

asio::awaitable<bool> CronService::is_orphan(CronJob job) {
  std::optional<bool> verdict;
  verdict = co_await orphan_verdict(std::move(job));
  co_return verdict.value_or(false);
}

asio::awaitable<bool> CronService::settle_run_in_flight(db::CronRunRow run) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> stored;
  stored = co_await cron_repo_->get_by_id(run.job_id);
  if (!stored) {
    // Left for the next start; the job is fired as due, so that no run is lost.
    logger()->error("Failed to read the job of a cron run in flight job_id={} run_id={} error={}", run.job_id,
                    run.message_id, stored.error().to_string());
    co_return false;
  }
  std::expected<std::optional<db::MessageRow>, db::DbError> prompt;
  if (*stored) prompt = co_await executor_->conversations()->get_message(run.conversation_id, run.message_id);
  if (*stored && !prompt) {
    logger()->error(
        "Failed to look for the prompt of a cron run in flight; firing the job as due job_id={} run_id={} "
        "error={}",
        run.job_id, run.message_id, prompt.error().to_string());
    co_return false;
  }
  if (!*stored || !*prompt) {
    // The job is gone, or the send was never accepted (the job is fired as
    // due): nothing of the run is left to settle.
    std::expected<void, db::DbError> dropped;
    dropped = co_await cron_repo_->remove_run(run.message_id);
    if (!dropped)
      logger()->warn("Failed to drop the record of a cron run job_id={} run_id={} error={}", run.job_id,
                     run.message_id, dropped.error().to_string());
    co_return false;
  }
  auto job = cron_job_from_row(std::move(**stored));
  if (!job) {
    logger()->error("Failed to parse the job of a cron run in flight job_id={} error={}", run.job_id,
                    job.error().to_string());
    co_return false;
  }
  const bool timed = run.due_at.has_value();
  if (!run.booked) {
    logger()->warn(
        "Cron job's run was sent before the stop; recorded as run, not run again job_id={} "
        "conversation_id={} "
        "run_id={}",
        job->id, run.conversation_id, run.message_id);
    std::expected<std::optional<db::ConversationRow>, CronError> conversation;
    conversation = co_await executor_->get_conversation_row(run.conversation_id);
    std::string owner = conversation && *conversation ? (*conversation)->user_id : std::string();
    co_await executor_->upsert_cron_trigger_artifact(*job, run.conversation_id, std::move(owner),
                                                     run.message_id);
    ExecutionResult ran = ExecutionResult::Success{run.conversation_id, run.message_id};
    if (timed) {
      // The job as the run found it: a one-off set to another time since
      // keeps its new time.
      CronJob ran_job = *job;
      if (auto* at = std::get_if<ScheduleAt>(&ran_job.schedule)) at->at_ms = *run.due_at;
      co_await handle_execution_result(std::move(ran_job), std::move(ran));
    } else {
      co_await handle_run_now_result(job->id, std::move(ran));
    }
  }
  if (!run.ended) {
    // The run's turn had not ended: the start's general continuation leaves
    // the conversation's cut turn to this road, which continues it with the
    // run's follow-ups once the server serves (the cut turn is known once
    // the conversations' recovery has run).
    if (const auto& state = executor_->conversation_service()->runtime_state())
      state->leave_cut_turn_to_its_road(run.conversation_id);
    std::lock_guard hold(cut_runs_mutex_);
    cut_runs_.push_back(CutRun{*job, run});
  }
  // A timed run recorded here has moved its job on (or switched it off).
  co_return timed && !run.booked;
}

asio::awaitable<void> CronService::continue_cut_runs() {
  std::vector<CutRun> runs;
  {
    std::lock_guard hold(cut_runs_mutex_);
    runs.swap(cut_runs_);
  }
  // Newest first: a conversation's cut turn is its latest run's, and an
  // older run there (whose turn had ended) then only has its mode set back.
  std::ranges::stable_sort(runs, std::ranges::greater(),
                           [](const CutRun& cut) { return cut.run.started_at; });
  for (auto& cut : runs) co_await executor_->continue_run(std::move(cut.job), std::move(cut.run));
}

asio::awaitable<void> CronService::init() {
  std::expected<std::uint64_t, db::DbError> reopened;
  reopened = co_await executor_->conversations()->reopen_unfinished_cron_approvals(common::now_ms());
  if (!reopened)
    logger()->error("Failed to reopen half-approved cron confirmation cards error={}",
                    reopened.error().to_string());
  else if (*reopened > 0)
    logger()->warn("Reopened cron confirmation cards left half-approved by a crash reopened={}", *reopened);

  // The runs a stop cut, settled before the jobs are read: a timed run the
  // start records here has moved its job on, and its job is not fired again.
  std::unordered_set<std::string> settled;
  std::expected<std::vector<db::CronRunRow>, db::DbError> runs;
  runs = co_await cron_repo_->list_runs();
  if (!runs) {
    logger()->error("Failed to load the cron runs in flight error={}", runs.error().to_string());
  } else {
    for (auto& run : *runs) {
      std::string job_id = run.job_id;
      bool recorded = false;
      recorded = co_await settle_run_in_flight(std::move(run));
      if (recorded) settled.insert(std::move(job_id));
    }
  }

  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_enabled();
  if (!rows) {
    logger()->error("Failed to load enabled cron jobs error={}", rows.error().to_string());
    co_return;
  }
  std::size_t scheduled = 0;
  std::size_t orphans = 0;
  // Conversations already looked up in this pass: whether each is gone.
  std::map<std::string, bool, std::less<>> gone;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      logger()->error("Failed to parse cron job row error={}", job.error().to_string());
      continue;
    }
    bool orphan = false;
    if (auto known = gone.find(job->conversation_id);
        known != gone.end() && job->execution_mode == ExecutionMode::Existing) {
      orphan = known->second;
    } else {
      std::optional<bool> verdict;
      verdict = co_await orphan_verdict(*job);
      orphan = verdict.value_or(false);
      if (verdict && job->execution_mode == ExecutionMode::Existing)
        gone.emplace(job->conversation_id, orphan);
    }
    if (orphan) {
      logger()->warn(
          "Deleting orphan cron job whose bound conversation no longer exists job_id={} job_name={} "
          "conversation_id={} execution_mode={}",
          job->id, job->name, job->conversation_id, to_string(job->execution_mode));
      std::expected<void, db::DbError> removed;
      removed = co_await cron_repo_->remove(job->id);
      if (!removed)
        logger()->error("Failed to delete orphan cron job job_id={} error={}", job->id,
                        removed.error().to_string());
      ++orphans;
      continue;
    }
    // A job whose timed run the start recorded was moved on (or kept at a
    // time set since) and is armed for that; one left due then (its move
    // not written) is not fired again.
    const bool due = job->next_run_at && *job->next_run_at <= common::now_ms();
    if (!(due && settled.contains(job->id))) scheduler_->schedule_job(*job);
    ++scheduled;
  }
  logger()->info("Cron service initialized scheduled={} orphans={}", scheduled, orphans);
}

}  // namespace mirbex::cron
