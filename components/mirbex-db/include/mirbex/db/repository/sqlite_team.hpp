#pragma once
// ITeamRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/team.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation is one statement on the database executor, or one transaction
// where the interface says so.
class SqliteTeamRepository final : public ITeamRepository {
 public:
  explicit SqliteTeamRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<void> create_team(TeamRow team) const override;
  DbAwaitable<std::vector<TeamRow>> list_teams() const override;
  DbAwaitable<std::vector<TeamRow>> list_teams_by_user(std::string user_id) const override;
  DbAwaitable<std::optional<TeamRow>> get_team(std::string id) const override;
  DbAwaitable<void> update_team(std::string id, UpdateTeamParams changes) const override;
  DbAwaitable<void> delete_team(std::string id) const override;

  DbAwaitable<void> write_message(MailboxMessageRow message) const override;
  DbAwaitable<std::vector<MailboxMessageRow>> read_unread_and_mark(std::string team_id,
                                                                   std::string to_agent_id) const override;
  DbAwaitable<std::vector<MailboxMessageRow>> peek_unread(std::string team_id,
                                                          std::string to_agent_id) const override;
  DbAwaitable<std::int64_t> count_unread(std::string team_id, std::string to_agent_id) const override;
  DbAwaitable<void> mark_read_batch(std::vector<std::string> ids) const override;
  DbAwaitable<std::vector<MailboxMessageRow>> get_history(std::string team_id, std::string to_agent_id,
                                                          std::optional<std::int64_t> limit) const override;
  DbAwaitable<void> delete_mailbox_by_team(std::string team_id) const override;

  DbAwaitable<void> create_task(TeamTaskRow task) const override;
  DbAwaitable<std::optional<TeamTaskRow>> find_task_by_id(std::string team_id,
                                                          std::string task_id) const override;
  DbAwaitable<void> update_task(std::string task_id, UpdateTaskParams changes) const override;
  DbAwaitable<std::vector<TeamTaskRow>> list_tasks(std::string team_id) const override;
  DbAwaitable<void> append_to_blocks(std::string task_id, std::string blocked_task_id) const override;
  DbAwaitable<void> remove_from_blocked_by(std::string task_id, std::string blocking_task_id) const override;
  DbAwaitable<void> delete_tasks_by_team(std::string team_id) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
