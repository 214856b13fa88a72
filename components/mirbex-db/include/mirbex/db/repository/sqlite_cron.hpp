#pragma once
// ICronRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/cron.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation runs on the database executor: one statement, or one
// transaction for write_missed_runs, settle_run and book_run.
class SqliteCronRepository final : public ICronRepository {
 public:
  explicit SqliteCronRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<void> insert(CronJobRow job) const override;
  DbAwaitable<void> update(std::string id, UpdateCronJobParams changes) const override;
  DbAwaitable<void> write_missed_runs(std::vector<MissedRunWrites> batch) const override;
  DbAwaitable<void> remove(std::string id) const override;
  DbAwaitable<std::optional<CronJobRow>> get_by_id(std::string id) const override;
  DbAwaitable<std::vector<CronJobRow>> list_all() const override;
  DbAwaitable<std::vector<CronJobRow>> list_enabled() const override;
  DbAwaitable<std::vector<CronJobRow>> list_by_conversation(std::string conversation_id) const override;
  DbAwaitable<std::uint64_t> count_for_user(std::optional<std::string> user_id) const override;
  DbAwaitable<std::uint64_t> delete_by_conversation(std::string conversation_id) const override;
  DbAwaitable<void> set_approved_by(std::string id, std::optional<std::string> device_id) const override;
  DbAwaitable<std::vector<CronJobRow>> list_approved_by(std::string device_id) const override;
  DbAwaitable<void> put_run(CronRunRow run) const override;
  DbAwaitable<void> settle_run(std::string message_id, CronRunStep step) const override;
  DbAwaitable<void> book_run(std::string job_id, UpdateCronJobParams outcome,
                             std::string message_id) const override;
  DbAwaitable<void> remove_run(std::string message_id) const override;
  DbAwaitable<std::vector<CronRunRow>> list_runs() const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
