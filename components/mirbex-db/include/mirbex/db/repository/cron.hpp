#pragma once
// The storage of scheduled jobs (`cron_jobs`), one row per job. The job
// fields are the scheduled job service's; this repository stores them, reads
// them back in fixed orders and writes partial updates, whose `updated_at` is
// the only value it makes itself.
//
// `approved_by_device` (the paired device on whose approval a job was created
// or last changed; NULL for a job approved at the desktop) is written and read
// only by set_approved_by and list_approved_by and is never part of a
// CronJobRow.
//
// Every failure of the database or of decoding a row is DbError::Query (a
// duplicate id or a value outside a CHECK included; never Conflict). NotFound
// "cron job '{}'" (the id) comes from the keyed writes that changed no row.
//
// Each operation is one statement on a pooled connection, except
// write_missed_runs, which is one transaction over many jobs, and
// settle_run and book_run, one transaction over one run.
//
// `cron_runs` holds the runs in flight (CronRunRow), a row a run keyed by
// the id of its prompt's message: put before the prompt is sent, settled
// twice (its outcome written on the job, its turn ended with its
// follow-ups) and deleted by whichever of the two comes last. The outcome
// and the run's Booked step are one transaction (book_run): a run is never
// counted on its job while its record still asks for its outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/models/cron_job.hpp"

namespace mirbex::db {

// The columns a partial update may set, in the order it writes them. An
// absent member keeps its column; a nullable column's member given as null
// writes NULL.
struct UpdateCronJobParams {
  template <class T>
  using Nullable = common::record::TriState<T>;

  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> schedule_kind;
  std::optional<std::string> schedule_value;
  Nullable<std::string> schedule_tz;
  Nullable<std::string> schedule_description;
  std::optional<std::string> payload_message;
  std::optional<std::string> execution_mode;
  Nullable<std::string> agent_config;
  Nullable<std::string> notify_target;
  std::optional<std::string> conversation_id;
  Nullable<std::string> conversation_title;
  std::optional<std::string> agent_type;
  Nullable<std::string> skill_content;
  Nullable<std::string> description;
  Nullable<std::int64_t> next_run_at;
  Nullable<std::int64_t> last_run_at;
  Nullable<std::string> last_status;
  Nullable<std::string> last_error;
  std::optional<std::int64_t> run_count;
  std::optional<std::int64_t> retry_count;
  // The limit of busy retries (a job update may change it).
  std::optional<std::int64_t> max_retries;
};

// What a system resume writes for one missed run, in this order: the job
// marked missed, the notice in its conversation (none for a job without
// one), the job switched off or moved to its next run.
struct MissedRunWrites {
  std::string id;
  UpdateCronJobParams mark;
  std::optional<MessageRow> notice;
  UpdateCronJobParams reschedule;
};

// The two halves of a run in flight that settle it.
enum class CronRunStep : std::uint8_t { Booked, Ended };

class ICronRepository {
 public:
  virtual ~ICronRepository() = default;

  // Stores every column of the row; `approved_by_device` starts NULL.
  virtual DbAwaitable<void> insert(CronJobRow job) const = 0;
  // Writes the present members and then `updated_at`; with none present it
  // succeeds without a statement (and without looking the job up).
  virtual DbAwaitable<void> update(std::string id, UpdateCronJobParams changes) const = 0;
  // The writes of many missed runs, job after job in the order given, each
  // job's as update (the two updates) and insert_message of the conversation
  // repository (the notice, the same row) write them, all with one
  // `updated_at`, in one transaction that takes the write lock when it
  // begins (waiting for another writer at most the busy timeout): either
  // every write is stored or none is. Fails with the error of the first
  // write that failed (NotFound for a job that is gone, Query for a notice
  // whose conversation is gone or any other failure) or of the BEGIN or
  // COMMIT. The caller bounds the batch: the write lock is held while it
  // runs. An empty batch writes nothing.
  virtual DbAwaitable<void> write_missed_runs(std::vector<MissedRunWrites> batch) const = 0;
  // Deletes the job (`delete` of the scheduled job service, a keyword in C++).
  virtual DbAwaitable<void> remove(std::string id) const = 0;
  virtual DbAwaitable<std::optional<CronJobRow>> get_by_id(std::string id) const = 0;
  // These three: oldest first (by `created_at`).
  virtual DbAwaitable<std::vector<CronJobRow>> list_all() const = 0;
  virtual DbAwaitable<std::vector<CronJobRow>> list_enabled() const = 0;
  virtual DbAwaitable<std::vector<CronJobRow>> list_by_conversation(std::string conversation_id) const = 0;
  // The number of jobs whose conversation belongs to the user, or of every
  // job without a user.
  virtual DbAwaitable<std::uint64_t> count_for_user(std::optional<std::string> user_id) const = 0;
  // The number of jobs deleted.
  virtual DbAwaitable<std::uint64_t> delete_by_conversation(std::string conversation_id) const = 0;
  // Records the approving device, or clears it without one.
  virtual DbAwaitable<void> set_approved_by(std::string id, std::optional<std::string> device_id) const = 0;
  // The jobs the device approved, by `created_at`, then `id`.
  virtual DbAwaitable<std::vector<CronJobRow>> list_approved_by(std::string device_id) const = 0;

  // ---- runs in flight ----
  // Stores the run (a run with the same message id is replaced).
  virtual DbAwaitable<void> put_run(CronRunRow run) const = 0;
  // Marks the step done and deletes the run once both are, in one
  // transaction; a run that is gone is left so (no error).
  virtual DbAwaitable<void> settle_run(std::string message_id, CronRunStep step) const = 0;
  // The outcome of the run written on its job (as update writes it) and the
  // run's Booked step settled (as settle_run), in one transaction: both are
  // stored or neither is. NotFound for a job that is gone (nothing is
  // written); a run that is gone is left so.
  virtual DbAwaitable<void> book_run(std::string job_id, UpdateCronJobParams outcome,
                                     std::string message_id) const = 0;
  // Deletes the run whatever its steps (a send that was not accepted).
  virtual DbAwaitable<void> remove_run(std::string message_id) const = 0;
  // Every run in flight, oldest first.
  virtual DbAwaitable<std::vector<CronRunRow>> list_runs() const = 0;
};

}  // namespace mirbex::db
