#pragma once
// The task board of a running team: every task is one team_tasks row read
// and written through the repository. The board orders the repository calls,
// keeps both sides of a dependency link when a task is created (the new
// task's blocked_by and each blocker's blocks), releases the waiting tasks
// when a task is set completed, and turns rows into TeamTask records.
//
// A create or an update is a sequence of repository calls, not one
// transaction; each list edit is atomic in the repository. Creates are taken
// one at a time (a lock of the board), so that the task count holds.
//
// Sizes and counts are bounded (mirbex/team/limits.hpp): a field or a create
// past its limit is refused with InvalidRequest naming the limit, before
// anything is written.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/db/repository/team.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team {

// The change set of one task; an absent field keeps its column.
struct TaskUpdate {
  std::optional<TaskStatus> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;  // replaces the whole list
  std::optional<Json> metadata;
};

class TaskBoard {
 public:
  explicit TaskBoard(std::shared_ptr<const db::ITeamRepository> repository);

  // "Blocked task not found: {id}" for the first blocker of the list that is
  // not a task of this team, before anything is written.
  boost::asio::awaitable<TeamResult<TeamTask>> create_task(std::string team_id, std::string subject,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> owner,
                                                           std::vector<std::string> blocked_by);
  // The task as stored afterwards; "Task not found: {id}" for a task of
  // another team or none.
  boost::asio::awaitable<TeamResult<TeamTask>> update_task(std::string team_id, std::string task_id,
                                                           TaskUpdate update);
  // Removes the completed task from the blocked_by of every task in its
  // `blocks` (as read before the update).
  boost::asio::awaitable<TeamResult<void>> check_unblocks(std::string completed_id, db::TeamTaskRow before);

  const std::shared_ptr<const db::ITeamRepository>& repository() const { return repository_; }

 private:
  std::shared_ptr<const db::ITeamRepository> repository_;
  common::async::Mutex create_lock_;
};

}  // namespace mirbex::team
