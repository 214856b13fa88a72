// Runs outside the schedule: run-now with its outcome, and the missed runs
// of a system resume.

#include <fmt/core.h>

#include <unordered_set>

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace {

// The run of a run-now request and its bookkeeping, in the executor's group;
// the service and the job are its own copies.
asio::awaitable<void> run_now_task(std::shared_ptr<CronService> service, CronJob job,
                                   PreparedExecution prepared) {
  std::string id = job.id;
  ExecutionResult result;
  result = co_await service->executor()->execute_prepared(std::move(job), std::move(prepared));
  co_await service->handle_run_now_result(std::move(id), std::move(result));
}

std::string missed_notice(const CronJob& job) {
  return fmt::format(
      "Scheduled task \"{}\" was missed while the system was unavailable. It was not run automatically.",
      job.name);
}

bool is_one_off(const CronJob& job) { return std::holds_alternative<ScheduleAt>(job.schedule); }

// The missed status: the run is not counted.
db::UpdateCronJobParams missed_mark() {
  db::UpdateCronJobParams params;
  params.last_status = common::record::TriState<std::string>(std::string("missed"));
  params.last_error = common::record::TriState<std::string>::null();
  params.retry_count = 0;
  return params;
}

// The next run of a missed recurring job, from now; none for a one-off job
// (and for a schedule without a further run).
std::optional<std::int64_t> next_after_missed(const CronJob& job) {
  if (is_one_off(job)) return std::nullopt;
  return compute_next_run(job.schedule, common::now_ms());
}

// A missed one-off job is switched off; a recurring one moves to `next`.
db::UpdateCronJobParams missed_reschedule(const CronJob& job, std::optional<std::int64_t> next) {
  db::UpdateCronJobParams params;
  if (is_one_off(job)) params.enabled = false;
  params.next_run_at =
      next ? common::record::TriState<std::int64_t>(*next) : common::record::TriState<std::int64_t>::null();
  return params;
}

// The jobs whose run is under way, looked at before the jobs are loaded and
// again after: a run that ends while they load leaves a row read before its
// bookkeeping, and one that starts meanwhile a row not yet moved on; either
// is still a run under way, not a missed one. The runs recorded in flight
// (a run-now's too, which runs outside the scheduler) are read after the
// jobs.
class RunsUnderWay {
 public:
  explicit RunsUnderWay(const CronScheduler& scheduler) : scheduler_(scheduler) { add_running(); }
  void add_running() {
    for (auto& id : scheduler_.running_jobs()) running_.insert(std::move(id));
  }
  // A run with a record in flight (sent or being sent, its turn not yet
  // ended): a timed one holds its job's schedule, a run-now does not.
  void add_recorded(const std::vector<db::CronRunRow>& runs) {
    for (const auto& run : runs) (run.due_at ? running_ : running_now_).insert(run.job_id);
  }
  // Whether a run-now of the job is under way: its timed run is not told
  // missed (the job ran), and its schedule moves on as a missed run's.
  bool running_now(const CronJob& job) const { return running_now_.contains(job.id); }
  // Whether the job's run is in flight: running, or held for the retry of a
  // run that found its conversation busy (its retry count stands and the
  // retry's timer is armed). Such a run goes ahead and records its own
  // outcome.
  bool in_flight(const CronJob& job) const {
    if (running_.contains(job.id)) return true;
    return job.retry_count > 0 && scheduler_.has_timer(job.id);
  }

 private:
  const CronScheduler& scheduler_;
  std::unordered_set<std::string> running_;
  std::unordered_set<std::string> running_now_;
};

}  // namespace

asio::awaitable<std::expected<std::string, CronError>> CronService::run_now(std::string id) {
  std::expected<CronJob, CronError> job;
  job = co_await get_job(std::move(id));
  if (!job) co_return std::unexpected(std::move(job.error()));
  std::expected<PreparedExecution, CronError> prepared;
  prepared = co_await executor_->prepare_run_now(*job);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::string conversation_id = prepared->conversation_id;
  executor_->tasks()->spawn(run_now_task(shared_from_this(), std::move(*job), std::move(*prepared)),
                            "cron-run-now");
  co_return conversation_id;
}

asio::awaitable<void> CronService::handle_run_now_result(std::string id, ExecutionResult result) {
  if (const auto* busy = result.get_if<ExecutionResult::Busy>()) {
    db::UpdateCronJobParams params;
    params.retry_count = busy->retry_count;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(id, std::move(params));
    if (!stored)
      logger()->error("Failed to update run-now retry count job_id={} error={}", id,
                      stored.error().to_string());
    co_return;
  }
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> ran_in;
  if (result.get_if<ExecutionResult::Skipped>() != nullptr) {
    db::UpdateCronJobParams params;
    params.last_status = common::record::TriState<std::string>(std::string("skipped"));
    params.retry_count = 0;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(id, std::move(params));
    if (!stored)
      logger()->error("Failed to update run-now skipped status job_id={} error={}", id,
                      stored.error().to_string());
    status = "skipped";
  } else if (const auto* failed = result.get_if<ExecutionResult::Failed>()) {
    co_await update_job_after_error(id, failed->error);
    status = "error";
    error = failed->error;
  } else {
    const auto& success = std::get<ExecutionResult::Success>(result.value);
    co_await update_job_after_success(id, success.conversation_id, success.run_id);
    ran_in = success.conversation_id;
    status = "ok";
  }
  // The owner of the job's conversation (or of the one the run used).
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  std::string conversation_id = row ? row->conversation_id : std::string();
  if (common::is_blank(conversation_id) && ran_in) conversation_id = *ran_in;
  Owner owner;
  owner = co_await owner_of(std::move(conversation_id));
  emitter_.emit_job_executed(id, status, error, std::move(owner));
}

// ---- system resume ----

asio::awaitable<void> CronService::record_missed_execution(const CronJob& job) {
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(job.id, missed_mark());
  if (!stored)
    logger()->error("Failed to mark cron job as missed job_id={} error={}", job.id,
                    stored.error().to_string());
}

asio::awaitable<void> CronService::insert_missed_job_tips(const CronJob& job) {
  if (common::is_blank(job.conversation_id)) co_return;
  const std::string text = missed_notice(job);
  std::expected<void, CronError> stored;
  stored = co_await executor_->insert_tips_message(job.conversation_id, text, "warning");
  if (!stored) {
    logger()->warn("Failed to persist missed-job tips message job_id={} conversation_id={} error={}", job.id,
                   job.conversation_id, stored.error().to_string());
    co_return;
  }
  co_await stream_missed_notice(job, text);
}

asio::awaitable<void> CronService::stream_missed_notice(const CronJob& job, const std::string& text) {
  Owner owner;
  owner = co_await owner_of(job.conversation_id);
  emitter_.emit_conversation_tips(job.conversation_id, text, "warning", std::move(owner));
}

asio::awaitable<void> CronService::reschedule_after_missed(const CronJob& job) {
  const auto next = next_after_missed(job);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(job.id, missed_reschedule(job, next));
  if (!stored && is_one_off(job))
    logger()->error("Failed to disable missed at-type job job_id={} error={}", job.id,
                    stored.error().to_string());
  else if (!stored)
    logger()->error("Failed to reschedule missed cron job job_id={} error={}", job.id,
                    stored.error().to_string());
  rearm_after_missed(job, next, stored.has_value());
}

void CronService::rearm_after_missed(const CronJob& job, std::optional<std::int64_t> next, bool stored) {
  if (is_one_off(job)) {
    // Also when it could not be switched off: it is never run late.
    scheduler_->cancel_job(job.id);
    return;
  }
  if (!stored) return;
  CronJob moved = job;
  moved.next_run_at = next;
  scheduler_->schedule_job(moved);
}

asio::awaitable<void> CronService::announce_missed(const CronJob& job) {
  Owner owner;
  owner = co_await owner_of(job.conversation_id);
  emitter_.emit_job_executed(job.id, "missed", std::nullopt, std::move(owner));
}

void CronService::log_missed(const CronJob& job) {
  logger()->info(
      "Resume: missed job detected, marking missed without auto-execution job_id={} conversation_id={}",
      job.id, job.conversation_id);
}

asio::awaitable<void> CronService::resume_missed_job(const CronJob& job) {
  log_missed(job);
  co_await record_missed_execution(job);
  co_await insert_missed_job_tips(job);
  co_await reschedule_after_missed(job);
  co_await announce_missed(job);
}

asio::awaitable<void> CronService::resume_missed_batch(const std::vector<CronJob>& jobs) {
  struct Prepared {
    std::optional<std::string> text;  // the notice's, for a job with a conversation
    std::optional<db::MessageRow> notice;
    std::optional<std::int64_t> next;
  };
  std::vector<Prepared> prepared;
  std::vector<db::MissedRunWrites> writes;
  prepared.reserve(jobs.size());
  writes.reserve(jobs.size());
  for (const auto& job : jobs) {
    Prepared p;
    if (!common::is_blank(job.conversation_id)) {
      p.text = missed_notice(job);
      p.notice = JobExecutor::tips_message_row(job.conversation_id, *p.text, "warning");
    }
    p.next = next_after_missed(job);
    writes.push_back({job.id, missed_mark(), p.notice, missed_reschedule(job, p.next)});
    prepared.push_back(std::move(p));
  }
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->write_missed_runs(std::move(writes));
  if (!stored) {
    // Nothing of the batch was stored: each job is written on its own, and
    // what fails of it is logged as such.
    logger()->warn("Resume: missed jobs not written together, writing them one by one jobs={} error={}",
                   jobs.size(), stored.error().to_string());
    for (const auto& job : jobs) co_await resume_missed_job(job);
    co_return;
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const CronJob& job = jobs[i];
    Prepared& p = prepared[i];
    log_missed(job);
    if (p.notice) {
      executor_->publish_stored_message(std::move(*p.notice));
      co_await stream_missed_notice(job, *p.text);
    }
    rearm_after_missed(job, p.next, true);
    co_await announce_missed(job);
  }
}

asio::awaitable<void> CronService::handle_system_resume() {
  RunsUnderWay under_way(*scheduler_);
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_enabled();
  if (!rows) {
    logger()->error("Resume: failed to load enabled jobs error={}", rows.error().to_string());
    co_return;
  }
  under_way.add_running();
  std::expected<std::vector<db::CronRunRow>, db::DbError> recorded;
  recorded = co_await cron_repo_->list_runs();
  if (recorded)
    under_way.add_recorded(*recorded);
  else
    logger()->error("Resume: failed to load the runs in flight error={}", recorded.error().to_string());
  const std::int64_t now = common::now_ms();
  // Missed jobs are handled kResumeBatchJobs at a time, in the order loaded.
  std::vector<CronJob> missed;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      logger()->error("Resume: failed to parse job error={}", job.error().to_string());
      continue;
    }
    // Its timers are the run's own: the scheduler's next time, or the retry.
    if (under_way.in_flight(*job)) {
      logger()->info("Resume: job run in flight, not missed job_id={}", job->id);
      continue;
    }
    if (!job->next_run_at || *job->next_run_at >= now) {
      scheduler_->schedule_job(*job);
      continue;
    }
    if (under_way.running_now(*job)) {
      logger()->info("Resume: job run now in flight, not missed job_id={}", job->id);
      co_await reschedule_after_missed(*job);
      continue;
    }
    missed.push_back(std::move(*job));
    if (missed.size() < kResumeBatchJobs) continue;
    co_await resume_missed_batch(missed);
    missed.clear();
  }
  if (!missed.empty()) co_await resume_missed_batch(missed);
  logger()->info("System resume: all cron timers rescheduled");
}

}  // namespace mirbex::cron
