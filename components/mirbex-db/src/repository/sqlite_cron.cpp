/*
 * Keeps cron jobs and their runs in flight in the SQLite tables cron_jobs and cron_runs. A method
 * wraps its statements in a callable over a Connection and awaits db_: run for a lone write or
 * read, transaction where several writes belong together. Partial updates of a job pass through
 * assignments_of, which turns the optional members into column assignments. A run carries two
 * marks, booked and ended, and settle_step drops its row once both are set. book_run ties the two
 * tables together by writing the job's outcome and the booked mark in one transaction.
 */
#include "mirbex/db/repository/sqlite_cron.hpp"

#include <fmt/format.h>

#include "mirbex/common/timestamp.hpp"
#include "repository/conversation_statements.hpp"
#include "repository/outcome.hpp"
#include "repository/partial_update.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {
namespace {

using repository::any_count;
using repository::changed_count;
using repository::insert_row;
using repository::PartialUpdate;
using repository::replace_on_conflict;
using repository::require_changed;

// The lambda holds id by reference and formats the text when called, so id must outlive the
// statement it is passed along with. For id "a1" the text is "cron job 'a1'".
auto job_not_found(const std::string& id) {
  return [&id] { return fmt::format("cron job '{}'", id); };
}

// The assignments of a partial update, in the fixed order of its members.
PartialUpdate assignments_of(const UpdateCronJobParams& p) {
  // update, write_missed_runs and book_run build their SQL from this list, so a new member of the
  // params reaches the table only once it has a line here. updated_at is left out because execute
  // receives it separately, and approved_by_device because set_approved_by writes it.
  PartialUpdate update;
  update.set_if("enabled", p.enabled);
  update.set_if("name", p.name);
  update.set_if("schedule_kind", p.schedule_kind);
  update.set_if("schedule_value", p.schedule_value);
  update.set_if("schedule_tz", p.schedule_tz);
  update.set_if("schedule_description", p.schedule_description);
  update.set_if("payload_message", p.payload_message);
  update.set_if("execution_mode", p.execution_mode);
  update.set_if("agent_config", p.agent_config);
  update.set_if("notify_target", p.notify_target);
  update.set_if("conversation_id", p.conversation_id);
  update.set_if("conversation_title", p.conversation_title);
  update.set_if("agent_type", p.agent_type);
  update.set_if("skill_content", p.skill_content);
  update.set_if("description", p.description);
  update.set_if("next_run_at", p.next_run_at);
  update.set_if("last_run_at", p.last_run_at);
  update.set_if("last_status", p.last_status);
  update.set_if("last_error", p.last_error);
  update.set_if("run_count", p.run_count);
  update.set_if("retry_count", p.retry_count);
  update.set_if("max_retries", p.max_retries);
  return update;
}

// Marks the step of the run done and deletes the run once both are; on the
// caller's transaction.
std::expected<void, DbError> settle_step(Connection& c, const std::string& message_id, CronRunStep step) {
  // The marks may arrive in either order. After the first one the DELETE below matches nothing and
  // the row stays; the second one makes both conditions true and the row goes.
  const char* mark = step == CronRunStep::Booked ? "UPDATE cron_runs SET booked = 1 WHERE message_id = ?"
                                                 : "UPDATE cron_runs SET ended = 1 WHERE message_id = ?";
  if (auto marked = any_count(c.execute(mark, message_id)); !marked) return marked;
  // Tests the marks as stored, including the one just written, so it has to follow the UPDATE on
  // the same connection. Matching no row is the normal result of the first step, hence any_count
  // and not require_changed.
  return any_count(
      c.execute("DELETE FROM cron_runs WHERE message_id = ? AND booked = 1 AND ended = 1", message_id));
}

}  // namespace

// The parameter is taken by value because the lambda refers to it while the coroutine is
// suspended; the coroutine frame keeps it alive until the await is over. The other methods here
// rely on the same rule.
DbAwaitable<void> SqliteCronRepository::insert(CronJobRow job) const {
  auto work = [&](Connection& c) { return any_count(insert_row(c, "cron_jobs", job)); };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteCronRepository::update(std::string id, UpdateCronJobParams changes) const {
  PartialUpdate update = assignments_of(changes);
  // With nothing to assign the call succeeds without touching the database: updated_at keeps its
  // value, and an unknown id is not reported.
  if (update.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(update.execute(c, "cron_jobs", "updated_at", now, "id", id), job_not_found(id));
  };
  co_return co_await db_.run(work);
}

// Writes the whole batch in one transaction, so that a job is not left marked without its notice
// or its new schedule. The first error ends the loop and becomes the result.
DbAwaitable<void> SqliteCronRepository::write_missed_runs(std::vector<MissedRunWrites> batch) const {
  if (batch.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = common::now_ms();
  auto work = [&batch, now](Connection& c) -> std::expected<void, DbError> {
    auto write = [&c, now](const std::string& id, const UpdateCronJobParams& changes) {
      PartialUpdate update = assignments_of(changes);
      // An empty mark or reschedule is skipped, and then the job's existence is not checked by
      // that step either.
      if (update.empty()) return std::expected<void, DbError>{};
      return require_changed(update.execute(c, "cron_jobs", "updated_at", now, "id", id), job_not_found(id));
    };
    // The order matters where mark and reschedule set the same column, since the later write
    // stays: a next_run_at of 100 in the mark and 200 in the reschedule ends as 200.
    for (const auto& job : batch) {
      if (auto marked = write(job.id, job.mark); !marked) return marked;
      if (job.notice) {
        auto st = repository::insert_message_query(c, *job.notice);
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto stored = any_count(st->execute()); !stored) return stored;
      }
      if (auto moved = write(job.id, job.reschedule); !moved) return moved;
    }
    return {};
  };
  co_return co_await db_.transaction(work);
}

// An id that matches no job is an error here, while delete_by_conversation reports a count.
DbAwaitable<void> SqliteCronRepository::remove(std::string id) const {
  auto work = [&](Connection& c) {
    return require_changed(c.execute("DELETE FROM cron_jobs WHERE id = ?", id), job_not_found(id));
  };
  co_return co_await db_.run(work);
}

// A missing job is an empty optional, not an error.
DbAwaitable<std::optional<CronJobRow>> SqliteCronRepository::get_by_id(std::string id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM cron_jobs WHERE id = ?", &CronJobRow::from_row, id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<CronJobRow>> SqliteCronRepository::list_all() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM cron_jobs ORDER BY created_at ASC", &CronJobRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<CronJobRow>> SqliteCronRepository::list_enabled() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM cron_jobs WHERE enabled = 1 ORDER BY created_at ASC",
                       &CronJobRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<CronJobRow>> SqliteCronRepository::list_by_conversation(
    std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_all("SELECT * FROM cron_jobs WHERE conversation_id = ? ORDER BY created_at ASC",
                       &CronJobRow::from_row, conversation_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteCronRepository::count_for_user(std::optional<std::string> user_id) const {
  auto work = [&](Connection& c) -> std::expected<std::uint64_t, DbError> {
    std::expected<std::optional<std::int64_t>, DbError> n;
    // The join counts a job only through an existing conversation of that user, so jobs without a
    // conversation drop out; without a user the whole table is counted. With 5 jobs, 2 of them in
    // the user's conversations, the results are 2 and 5.
    if (user_id)
      n = c.query_scalar<std::int64_t>(
          "SELECT COUNT(*) FROM cron_jobs j JOIN conversations c ON c.id = j.conversation_id WHERE c.user_id "
          "= ?",
          *user_id);
    else
      n = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM cron_jobs");
    if (!n) return std::unexpected(std::move(n.error()));
    // COUNT(*) yields one non-negative number even for an empty table, so the cast keeps its
    // value; the 0 merely satisfies the optional type.
    return static_cast<std::uint64_t>(n->value_or(0));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteCronRepository::delete_by_conversation(std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return changed_count(c.execute("DELETE FROM cron_jobs WHERE conversation_id = ?", conversation_id));
  };
  co_return co_await db_.run(work);
}

// An empty device_id stores NULL and so withdraws the approval. updated_at is not part of this
// write.
DbAwaitable<void> SqliteCronRepository::set_approved_by(std::string id,
                                                        std::optional<std::string> device_id) const {
  auto work = [&](Connection& c) {
    return require_changed(
        c.execute("UPDATE cron_jobs SET approved_by_device = ? WHERE id = ?", device_id, id),
        job_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<CronJobRow>> SqliteCronRepository::list_approved_by(std::string device_id) const {
  auto work = [&](Connection& c) {
    // The id breaks ties between jobs with the same created_at, which keeps the order stable from
    // call to call.
    return c.fetch_all("SELECT * FROM cron_jobs WHERE approved_by_device = ? ORDER BY created_at ASC, id ASC",
                       &CronJobRow::from_row, device_id);
  };
  co_return co_await db_.run(work);
}

// ---- runs in flight ----

DbAwaitable<void> SqliteCronRepository::put_run(CronRunRow run) const {
  auto work = [&](Connection& c) {
    // A second put with the same message_id replaces the stored run instead of failing.
    return any_count(insert_row(c, "cron_runs", run, replace_on_conflict<CronRunRow>("message_id")));
  };
  co_return co_await db_.run(work);
}

// Needs a transaction because settle_step issues two statements, the mark and the conditional
// delete.
DbAwaitable<void> SqliteCronRepository::settle_run(std::string message_id, CronRunStep step) const {
  auto work = [&](Connection& c) { return settle_step(c, message_id, step); };
  co_return co_await db_.transaction(work);
}

DbAwaitable<void> SqliteCronRepository::book_run(std::string job_id, UpdateCronJobParams outcome,
                                                 std::string message_id) const {
  PartialUpdate update = assignments_of(outcome);
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    // An empty outcome leaves the job row alone but still books the run.
    if (!update.empty()) {
      auto written = require_changed(update.execute(c, "cron_jobs", "updated_at", now, "id", job_id),
                                     job_not_found(job_id));
      // When the job is gone the error returns before the mark is set, so the run remains in
      // cron_runs and list_runs still shows it.
      if (!written) return written;
    }
    return settle_step(c, message_id, CronRunStep::Booked);
  };
  co_return co_await db_.transaction(work);
}

// Deletes the run whatever its marks are, and accepts that there may be none.
DbAwaitable<void> SqliteCronRepository::remove_run(std::string message_id) const {
  auto work = [&](Connection& c) {
    return any_count(c.execute("DELETE FROM cron_runs WHERE message_id = ?", message_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<CronRunRow>> SqliteCronRepository::list_runs() const {
  auto work = [&](Connection& c) {
    return c.fetch_all("SELECT * FROM cron_runs ORDER BY started_at ASC, message_id ASC",
                       &CronRunRow::from_row);
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
