// The job service: construction from its deps, who owns a job's
// conversation, and the start-up pass that arms the enabled jobs and drops
// the orphans. The rest is in the service_*.cpp files (service_parts.hpp
// lists them).

#include "mirbex/cron/service.hpp"

#include <map>

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"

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

asio::awaitable<bool> CronService::settle_accepted_run(const CronJob& job) {
  if (!job.next_run_at || *job.next_run_at > common::now_ms()) co_return false;
  std::expected<std::optional<std::string>, CronError> found;
  found = co_await executor_->find_accepted_run(job, *job.next_run_at);
  if (!found) {
    // Unknown whether the run went out: it is fired as due, so that no run
    // is lost.
    logger()->error(
        "Failed to look for the due run of a cron job in its conversation; firing it as due "
        "job_id={} error={}",
        job.id, found.error().to_string());
    co_return false;
  }
  if (!*found) co_return false;
  logger()->warn(
      "Cron job's due run was sent before the stop; recorded as run, not run again job_id={} "
      "conversation_id={} due_at={}",
      job.id, **found, *job.next_run_at);
  ExecutionResult ran = ExecutionResult::Success{std::move(**found)};
  co_await handle_execution_result(job, std::move(ran));
  co_return true;
}

asio::awaitable<void> CronService::init() {
  std::expected<std::uint64_t, db::DbError> reopened;
  reopened = co_await executor_->conversations()->reopen_unfinished_cron_approvals(common::now_ms());
  if (!reopened)
    logger()->error("Failed to reopen half-approved cron confirmation cards error={}",
                    reopened.error().to_string());
  else if (*reopened > 0)
    logger()->warn("Reopened cron confirmation cards left half-approved by a crash reopened={}", *reopened);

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
    bool settled = false;
    settled = co_await settle_accepted_run(*job);
    if (!settled) scheduler_->schedule_job(*job);
    ++scheduled;
  }
  logger()->info("Cron service initialized scheduled={} orphans={}", scheduled, orphans);
}

}  // namespace mirbex::cron
