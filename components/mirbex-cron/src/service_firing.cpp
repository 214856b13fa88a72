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
  // The timer brings just the job's id, and the row is read anew here, so a run uses the job as it
  // is stored at the moment of the tick.
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Tick: failed to load job job_id={} error={}", id, row.error().to_string());
    co_return;
  }
  // No row means the job is gone; without the cancel its timer would remain for an id that leads
  // nowhere.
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
  // A disabled job ends here with no run, no outcome written and no next run computed.
  if (!job->enabled) {
    logger()->info("Tick: job disabled, skipping job_id={}", id);
    co_return;
  }
  ExecutionResult result;
  // The run goes on without the job's lock, so the job may be edited, disabled or removed
  // meanwhile. That is why `schedule_retry` and `reschedule_after_execution` take the lock and
  // read the row again. The job passed on is the one the run began with, which the rescheduling
  // compares with the stored one.
  result = co_await executor_->execute(*job);
  co_await handle_execution_result(std::move(*job), std::move(result));
}

asio::awaitable<void> CronService::schedule_retry(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  // Held to the end of the coroutine. `disable_job` and `remove_job` take the same lock, so
  // neither can cancel the timer between the read below and the arming, which would bring a
  // stopped job back.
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
  // A stand-alone job with little more than the id is enough for the timer, because `tick` loads
  // the row by id. The stored schedule and next run are not changed by a retry.
  CronJob retry;
  retry.id = id;
  retry.enabled = true;
  // With now at 1000000 and a delay of 30000 the retry is armed for 1030000.
  const std::int64_t at = common::now_ms() + retry_delay_ms_;
  retry.schedule = ScheduleAt{at, std::nullopt};
  retry.next_run_at = at;
  scheduler_->schedule_job(retry);
}

// Nullopt stands for both a failed read, which is logged, and a missing row, which is not. The
// callers stop quietly on either.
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
  // Writes the outcome alone; the schedule is moved on later by `reschedule_after_execution`,
  // which reads the row after this update.
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("error"));
  params.last_error = common::record::TriState<std::string>(std::move(message));
  params.run_count = row->run_count + 1;
  // The run came to an end, so the series of busy retries is over. A count above 0 would make
  // `update_job` take the job for one still waiting for a retry.
  params.retry_count = 0;
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored)
    logger()->error("Failed to update job after error job_id={} error={}", id, stored.error().to_string());
}

namespace {

// The outcome of a run that went out, on its job's row as read: counted, and
// a job without a conversation bound to the one the run made.
db::UpdateCronJobParams success_outcome(const db::CronJobRow& row, const std::string& conversation_id) {
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("ok"));
  // Set to null explicitly, so that the text of an earlier failure does not stay beside the status
  // `ok`.
  params.last_error = common::record::TriState<std::string>::null();
  params.run_count = row.run_count + 1;
  params.retry_count = 0;
  // A conversation already on the row is kept, even if the run reports another one. Where the
  // field is set here, callers also take it as the sign that the conversation has still to be
  // bound to the job.
  if (common::is_blank(row.conversation_id) && !common::is_blank(conversation_id))
    params.conversation_id = conversation_id;
  return params;
}

}  // namespace

// An empty `run_id` means there is no record to book, and the job alone is updated. Runs that were
// skipped or failed reach this with an empty one.
asio::awaitable<std::expected<void, db::DbError>> CronService::store_outcome(std::string id,
                                                                             db::UpdateCronJobParams params,
                                                                             std::string run_id) {
  // A run with a record in flight: its outcome and its record's Booked step
  // commit together, so that a start never finds the run counted and still
  // asking for its outcome.
  if (run_id.empty()) co_return co_await cron_repo_->update(std::move(id), std::move(params));
  co_return co_await cron_repo_->book_run(std::move(id), std::move(params), std::move(run_id));
}

// Does nothing without a conversation. A failed binding is logged and not passed on, since the
// job's row has been stored by then.
asio::awaitable<void> CronService::bind_lazily(std::string id, std::optional<std::string> conversation_id) {
  if (!conversation_id) co_return;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(*conversation_id, id);
  if (!bound)
    logger()->warn(
        "Failed to bind lazily-created conversation to cron job job_id={} conversation_id={} error={}", id,
        *conversation_id, bound.error().to_string());
}

asio::awaitable<void> CronService::update_job_after_success(std::string id, std::string conversation_id,
                                                            std::string run_id) {
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  if (!row) co_return;
  db::UpdateCronJobParams params = success_outcome(*row, conversation_id);
  // Copied before `params` is moved into the store call; the binding after it needs the id.
  std::optional<std::string> bind = params.conversation_id;
  std::expected<void, db::DbError> stored;
  stored = co_await store_outcome(id, std::move(params), std::move(run_id));
  if (!stored) {
    logger()->error("Failed to update job after success job_id={} error={}", id, stored.error().to_string());
    co_return;
  }
  co_await bind_lazily(std::move(id), std::move(bind));
}

// A busy run stores its retry count, arms a retry and returns without an event. The other results
// go on to the rescheduling and the executed event. Skipped and failed runs write their outcome
// here; a success is handed on as a booking, so that its outcome and the next run go into one
// write.
asio::awaitable<void> CronService::handle_execution_result(CronJob job, ExecutionResult result) {
  if (const auto* busy = result.get_if<ExecutionResult::Busy>()) {
    db::UpdateCronJobParams params;
    // Just the count is written: the last run, its status and `run_count` stay as they were,
    // because nothing has run yet.
    params.retry_count = busy->retry_count;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(job.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update retry count job_id={} error={}", job.id, stored.error().to_string());
    // The retry is armed even when storing the count failed, so a database error does not end the
    // series.
    co_await schedule_retry(job.id);
    co_return;
  }
  std::string status;
  std::optional<std::string> error;
  std::string conversation_id = job.conversation_id;
  std::optional<RunBooking> booking;
  if (result.get_if<ExecutionResult::Skipped>() != nullptr) {
    // A skipped run is not counted and does not change `last_run_at`.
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
    // `booking` stays empty on this path, so the rescheduling does not count the run a second
    // time.
    co_await update_job_after_error(job.id, failed->error);
    status = "error";
    error = failed->error;
  } else {
    // `std::get` relies on Success being the one alternative left after the tests above; with
    // another one it would throw.
    const auto& success = std::get<ExecutionResult::Success>(result.value);
    booking = RunBooking{success.conversation_id, success.run_id};
    // A job that had no conversation takes the one its run made, so the owner for the event can be
    // looked up.
    if (common::is_blank(conversation_id)) conversation_id = success.conversation_id;
    status = "ok";
  }
  co_await reschedule_after_execution(job, std::move(booking));
  // The event goes out last, after the outcome and the schedule have been dealt with.
  Owner owner;
  owner = co_await owner_of(conversation_id);
  emitter_.emit_job_executed(job.id, status, error, std::move(owner));
}

asio::awaitable<void> CronService::reschedule_after_execution(CronJob run_job,
                                                              std::optional<RunBooking> booking) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(run_job.id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(run_job.id);
  // The job as the run began serves as a fallback: when the row cannot be read or parsed, the
  // schedule is still moved on from this copy.
  CronJob current = run_job;
  // What the run's end writes on the job: a run that went out its outcome
  // (counted on the row as read here), then its schedule moved on; one write.
  db::UpdateCronJobParams params;
  std::string booked_run;
  if (!row) {
    logger()->error("Failed to re-read job before rescheduling job_id={} error={}", run_job.id,
                    row.error().to_string());
  } else if (!*row) {
    logger()->info("Job removed during its run, not rescheduling job_id={}", run_job.id);
    co_return;
  } else {
    // Must come before the row is moved into `cron_job_from_row` below, as the outcome needs its
    // run count and conversation.
    if (booking) {
      params = success_outcome(**row, booking->conversation_id);
      booked_run = std::move(booking->run_id);
    }
    if (auto parsed = cron_job_from_row(std::move(**row)); !parsed)
      logger()->error("Failed to parse job before rescheduling job_id={} error={}", run_job.id,
                      parsed.error().to_string());
    else
      current = std::move(*parsed);
  }
  // Copied before `params` is moved away, and put on `current` too, so the timer and the owner
  // lookup see the new conversation.
  std::optional<std::string> bind = params.conversation_id;
  if (bind) current.conversation_id = *bind;
  // The choice is made before the write and acted on after it. None leaves the timer as it is.
  enum class Rearm : std::uint8_t { None, Next, Off } rearm = Rearm::None;
  const auto* ran = std::get_if<ScheduleAt>(&run_job.schedule);
  // The outcome of the run is still stored below; only the schedule is left alone.
  if (!current.enabled) {
    logger()->info("Job disabled during its run, not rescheduling job_id={}", run_job.id);
  } else if (!std::holds_alternative<ScheduleAt>(current.schedule)) {
    // Computed from the schedule as stored now and from the time after the run, so an edit made
    // during the run counts.
    const auto next = compute_next_run(current.schedule, common::now_ms());
    params.next_run_at = tri_state_of(next);
    current.next_run_at = next;
    rearm = Rearm::Next;
  } else if (ran != nullptr && ran->at_ms == std::get<ScheduleAt>(current.schedule).at_ms) {
    // The time that ran is still the stored one, so the one-off job is done. If it ran for 5000
    // and the row now says 9000, the branch below keeps it: `update_job` has already armed the new
    // time. The same holds for a job that was recurring when the run began.
    params.enabled = false;
    params.next_run_at = common::record::TriState<std::int64_t>::null();
    current.enabled = false;
    current.next_run_at.reset();
    rearm = Rearm::Off;
  } else {
    logger()->info("One-off job set to another time during its run, keeping it job_id={}", current.id);
  }
  std::expected<void, db::DbError> stored;
  stored = co_await store_outcome(current.id, std::move(params), std::move(booked_run));
  if (!stored)
    logger()->error("Failed to write the end of a run on its job job_id={} error={}", current.id,
                    stored.error().to_string());
  // The timer is moved on even if the write failed, so a recurring job keeps running after a
  // database error.
  if (rearm == Rearm::Next) {
    scheduler_->reschedule_job(current);
  } else if (rearm == Rearm::Off) {
    scheduler_->cancel_job(current.id);
    Owner owner;
    owner = co_await owner_of(current.conversation_id);
    emitter_.emit_job_updated(cron_job_to_response(current), std::move(owner));
    logger()->info("At-type job executed, auto-disabled job_id={}", current.id);
  }
  // Released before the binding, so other work on this job does not wait for the executor. The
  // binding happens only when the row was stored with that conversation.
  guard.release();
  if (stored) co_await bind_lazily(current.id, std::move(bind));
}

}  // namespace mirbex::cron
