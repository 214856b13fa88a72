#pragma once
// The storage of teams: the teams with their agent slots as JSON text
// (`teams`), the mailbox of messages addressed to one slot of one team
// (`mailbox`) and the team task board (`team_tasks`).
//
// A thin layer without business rules: callers hand in complete rows, ids
// and times included; the only value made here is the `updated_at` of the
// updates, from the clock. No foreign key links the three tables: deleting a
// team leaves its mailbox and tasks until delete_mailbox_by_team and
// delete_tasks_by_team remove them.
//
// Every failure of the database or of decoding a row is DbError::Query (an
// existing id or a value outside a CHECK included; never Conflict). NotFound
// "team {}" / "task {}" (the id) comes from the keyed updates and deletes
// that changed no row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/team.hpp"

namespace mirbex::db {

// The settable columns of a team; an absent value keeps its column. A present
// value, the empty text included, is written (`lead_agent_id` cannot be reset to NULL).
struct UpdateTeamParams {
  std::optional<std::string> name;
  std::optional<std::string> agents;
  std::optional<std::string> lead_agent_id;
};

// The settable columns of a task; an absent value keeps its column, a present
// one is written unchanged (`blocked_by` is not tested for being JSON).
struct UpdateTaskParams {
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> blocked_by;
  std::optional<std::string> metadata;
};

// The most mailbox ids one marking statement binds.
inline constexpr std::size_t kMarkReadChunk = 500;

class ITeamRepository {
 public:
  virtual ~ITeamRepository() = default;

  // ---- teams ----

  virtual DbAwaitable<void> create_team(TeamRow team) const = 0;
  // Oldest first (by `created_at`).
  virtual DbAwaitable<std::vector<TeamRow>> list_teams() const = 0;
  virtual DbAwaitable<std::vector<TeamRow>> list_teams_by_user(std::string user_id) const = 0;
  virtual DbAwaitable<std::optional<TeamRow>> get_team(std::string id) const = 0;
  // Writes the present fields and `updated_at`; with none present it succeeds
  // without a statement (and without looking the team up).
  virtual DbAwaitable<void> update_team(std::string id, UpdateTeamParams changes) const = 0;
  // Deletes the team row only.
  virtual DbAwaitable<void> delete_team(std::string id) const = 0;

  // ---- mailbox ----

  virtual DbAwaitable<void> write_message(MailboxMessageRow message) const = 0;
  // Takes the recipient's unread messages and marks them read in one
  // transaction: the rows marked are the rows returned (oldest first, as read,
  // so with `read` false). When another writer changed them after the read,
  // the call fails (Query) and marks nothing.
  virtual DbAwaitable<std::vector<MailboxMessageRow>> read_unread_and_mark(std::string team_id,
                                                                           std::string to_agent_id) const = 0;
  // The recipient's unread messages, oldest first; changes nothing.
  virtual DbAwaitable<std::vector<MailboxMessageRow>> peek_unread(std::string team_id,
                                                                  std::string to_agent_id) const = 0;
  // How many unread messages the recipient has.
  virtual DbAwaitable<std::int64_t> count_unread(std::string team_id, std::string to_agent_id) const = 0;
  // Marks the messages read, kMarkReadChunk ids per statement, without a
  // transaction across the statements: when one fails, the earlier ones stay
  // marked and the later ones do not run. Unknown ids are ignored.
  virtual DbAwaitable<void> mark_read_batch(std::vector<std::string> ids) const = 0;
  // The recipient's messages, read or not, oldest first; with a limit the
  // oldest `limit` of them (a negative limit is no bound).
  virtual DbAwaitable<std::vector<MailboxMessageRow>> get_history(
      std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) const = 0;
  virtual DbAwaitable<void> delete_mailbox_by_team(std::string team_id) const = 0;

  // ---- task board ----

  virtual DbAwaitable<void> create_task(TeamTaskRow task) const = 0;
  // The task of that team; absent for a task of another team.
  virtual DbAwaitable<std::optional<TeamTaskRow>> find_task_by_id(std::string team_id,
                                                                  std::string task_id) const = 0;
  // As update_team, for a task addressed by its id alone.
  virtual DbAwaitable<void> update_task(std::string task_id, UpdateTaskParams changes) const = 0;
  // Every task of the team, in any status, oldest first.
  virtual DbAwaitable<std::vector<TeamTaskRow>> list_tasks(std::string team_id) const = 0;
  // Appends `blocked_task_id` to the task's `blocks` list unless it is there,
  // in one transaction that reads, edits and rewrites the list in compact
  // JSON (always, so `updated_at` always moves). A list text that is not a
  // JSON array of strings counts as empty.
  virtual DbAwaitable<void> append_to_blocks(std::string task_id, std::string blocked_task_id) const = 0;
  // Removes every `blocking_task_id` from the task's `blocked_by` list, in one
  // transaction as append_to_blocks.
  virtual DbAwaitable<void> remove_from_blocked_by(std::string task_id,
                                                   std::string blocking_task_id) const = 0;
  virtual DbAwaitable<void> delete_tasks_by_team(std::string team_id) const = 0;
};

}  // namespace mirbex::db
