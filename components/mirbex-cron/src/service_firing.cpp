// The job service's timed runs: a timer's tick, the retry of a busy run,
// the outcome written back to the job, and the next run armed (or a one-off
// job disabled).

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"
#include "service_parts.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

// ---- timed runs ----

asio::awaitable<void> CronService::tick(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Tick: failed to load job job_id={} error={}", id, row.error().to_string());
    co_return;
  }
  if (!*row) {
    logger()->warn("Tick: job not found, cancelling timer job_id={}", id);
    scheduler_->cancel_job(id);
    co_return;
  }
  auto job = cron_job_from_row(std::move(**row));
  if (!job) {
    logger()->error("Tick: failed to parse job job_id={} error={}", id, job.error().to_string());
    co_return;
  }
  if (!job->enabled) {
    logger()->info("Tick: job disabled, skipping job_id={}", id);
    co_return;
  }
  ExecutionResult result;
  result = co_await executor_->execute(*job);
  co_await handle_execution_result(std::move(*job), std::move(result));
}

asio::awaitable<void> CronService::schedule_retry(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Failed to re-read job before a retry job_id={} error={}", id, row.error().to_string());
    co_return;
  }
  if (!*row) {
    logger()->info("Job removed during its run, no retry job_id={}", id);
    co_return;
  }
  if (!(*row)->enabled) {
    logger()->info("Job disabled during its run, no retry job_id={}", id);
    co_return;
  }
  CronJob retry;
  retry.id = id;
  retry.enabled = true;
  const std::int64_t at = common::now_ms() + retry_delay_ms_;
  retry.schedule = ScheduleAt{at, std::nullopt};
  retry.next_run_at = at;
  scheduler_->schedule_job(retry);
}

asio::awaitable<std::optional<db::CronJobRow>> CronService::row_for_outcome(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Failed to read job for run_count job_id={} error={}", id, row.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*row);
}

asio::awaitable<void> CronService::update_job_after_error(std::string id, std::string message) {
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  if (!row) co_return;
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("error"));
  params.last_error = common::record::TriState<std::string>(std::move(message));
  params.run_count = row->run_count + 1;
  params.retry_count = 0;
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored)
    logger()->error("Failed to update job after error job_id={} error={}", id, stored.error().to_string());
}

asio::awaitable<void> CronService::update_job_after_success(std::string id, std::string conversation_id) {
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  if (!row) co_return;
  const bool bind = common::is_blank(row->conversation_id) && !common::is_blank(conversation_id);
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("ok"));
  params.last_error = common::record::TriState<std::string>::null();
  params.run_count = row->run_count + 1;
  params.retry_count = 0;
  if (bind) params.conversation_id = conversation_id;
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) {
    logger()->error("Failed to update job after success job_id={} error={}", id, stored.error().to_string());
    co_return;
  }
  if (!bind) co_return;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, id);
  if (!bound)
    logger()->warn(
        "Failed to bind lazily-created conversation to cron job job_id={} conversation_id={} error={}", id,
        conversation_id, bound.error().to_string());
}

asio::awaitable<void> CronService::settle_booked_run(std::string run_id) {
  if (run_id.empty()) co_return;
  std::expected<void, db::DbError> settled;
  settled = co_await cron_repo_->settle_run(run_id, db::CronRunStep::Booked);
  if (!settled)
    logger()->warn("Failed to record a cron run's outcome on its record run_id={} error={}", run_id,
                   settled.error().to_string());
}

asio::awaitable<void> CronService::handle_execution_result(CronJob job, ExecutionResult result) {
  if (const auto* busy = result.get_if<ExecutionResult::Busy>()) {
    db::UpdateCronJobParams params;
    params.retry_count = busy->retry_count;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(job.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update retry count job_id={} error={}", job.id, stored.error().to_string());
    co_await schedule_retry(job.id);
    co_return;
  }
  std::string status;
  std::optional<std::string> error;
  std::string conversation_id = job.conversation_id;
  if (result.get_if<ExecutionResult::Skipped>() != nullptr) {
    db::UpdateCronJobParams params;
    params.last_status = common::record::TriState<std::string>(std::string("skipped"));
    params.retry_count = 0;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(job.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update skipped status job_id={} error={}", job.id,
                      stored.error().to_string());
    status = "skipped";
  } else if (const auto* failed = result.get_if<ExecutionResult::Failed>()) {
    co_await update_job_after_error(job.id, failed->error);
    status = "error";
    error = failed->error;
  } else {
    const auto& success = std::get<ExecutionResult::Success>(result.value);
    co_await update_job_after_success(job.id, success.conversation_id);
    co_await settle_booked_run(success.run_id);
    if (common::is_blank(conversation_id)) conversation_id = success.conversation_id;
    status = "ok";
  }
  co_await reschedule_after_execution(job);
  Owner owner;
  owner = co_await owner_of(conversation_id);
  emitter_.emit_job_executed(job.id, status, error, std::move(owner));
}

asio::awaitable<void> CronService::reschedule_after_execution(CronJob run_job) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(run_job.id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(run_job.id);
  CronJob current = run_job;
  if (!row) {
    logger()->error("Failed to re-read job before rescheduling job_id={} error={}", run_job.id,
                    row.error().to_string());
  } else if (!*row) {
    logger()->info("Job removed during its run, not rescheduling job_id={}", run_job.id);
    co_return;
  } else if (auto parsed = cron_job_from_row(std::move(**row)); !parsed) {
    logger()->error("Failed to parse job before rescheduling job_id={} error={}", run_job.id,
                    parsed.error().to_string());
  } else {
    current = std::move(*parsed);
  }
  if (!current.enabled) {
    logger()->info("Job disabled during its run, not rescheduling job_id={}", run_job.id);
    co_return;
  }
  if (!std::holds_alternative<ScheduleAt>(current.schedule)) {
    const auto next = compute_next_run(current.schedule, common::now_ms());
    db::UpdateCronJobParams params;
    params.next_run_at = tri_state_of(next);
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(current.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update next_run_at job_id={} error={}", current.id,
                      stored.error().to_string());
    current.next_run_at = next;
    scheduler_->reschedule_job(current);
    co_return;
  }
  const auto* ran = std::get_if<ScheduleAt>(&run_job.schedule);
  const auto& now_at = std::get<ScheduleAt>(current.schedule);
  if (ran != nullptr && ran->at_ms == now_at.at_ms) {
    db::UpdateCronJobParams params;
    params.enabled = false;
    params.next_run_at = common::record::TriState<std::int64_t>::null();
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(current.id, std::move(params));
    if (!stored)
      logger()->error("Failed to disable at-type job job_id={} error={}", current.id,
                      stored.error().to_string());
    scheduler_->cancel_job(current.id);
    current.enabled = false;
    current.next_run_at.reset();
    Owner owner;
    owner = co_await owner_of(current.conversation_id);
    emitter_.emit_job_updated(cron_job_to_response(current), std::move(owner));
    logger()->info("At-type job executed, auto-disabled job_id={}", current.id);
    co_return;
  }
  logger()->info("One-off job set to another time during its run, keeping it job_id={}", current.id);
}

}  // namespace mirbex::cron
