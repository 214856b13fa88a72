/*
 * Creates and updates the tasks of a team through the repository. A dependency is kept on both
 * sides: the waiting task lists its blockers in blocked_by, and each blocker lists the waiting
 * task in blocks. Creating a task writes both sides, and completing one follows its blocks list to
 * take its id out of the tasks that waited. Field sizes are checked before the repository is
 * called, and failures come back as TeamError values.
 */
#include "mirbex/team/task_board.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/team/limits.hpp"

namespace mirbex::team {

namespace asio = boost::asio;

namespace {

// The limit itself is still allowed. Sizes are bytes, not characters, so an "é" in UTF-8 counts as
// 2.
std::optional<TeamError> over_limit(std::string_view field, std::size_t size, std::size_t limit) {
  if (size <= limit) return std::nullopt;
  return TeamError::invalid_request(
      fmt::format("the task {} is {} bytes; the limit is {} bytes", field, size, limit));
}

// The first field past its limit.
std::optional<TeamError> check_fields(const std::string* subject, const std::optional<std::string>& description,
                                      const std::optional<std::string>& owner,
                                      const std::vector<std::string>* blocked_by) {
  // A null pointer or an empty optional means the field is not being set, and it is not checked.
  // update_task passes null for the subject, which it never changes.
  if (subject != nullptr) {
    if (auto e = over_limit("subject", subject->size(), limits::kMaxTaskSubjectBytes)) return e;
  }
  if (description) {
    if (auto e = over_limit("description", description->size(), limits::kMaxTaskDescriptionBytes)) return e;
  }
  if (owner) {
    if (auto e = over_limit("owner", owner->size(), limits::kMaxTaskOwnerBytes)) return e;
  }
  if (blocked_by != nullptr) {
    // The count is checked before the ids, so a list that is too long is refused without walking
    // it.
    if (blocked_by->size() > limits::kMaxTaskDependencies) {
      return TeamError::invalid_request(fmt::format("the task lists {} blockers; the limit is {}",
                                                    blocked_by->size(), limits::kMaxTaskDependencies));
    }
    for (const auto& id : *blocked_by) {
      if (auto e = over_limit("blocker id", id.size(), limits::kMaxTaskIdBytes)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

TaskBoard::TaskBoard(std::shared_ptr<const db::ITeamRepository> repository)
    : repository_(std::move(repository)) {}

// Checks every blocker first, then inserts the row, then adds the new id to each blocker.
asio::awaitable<TeamResult<TeamTask>> TaskBoard::create_task(std::string team_id, std::string subject,
                                                             std::optional<std::string> description,
                                                             std::optional<std::string> owner,
                                                             std::vector<std::string> blocked_by) {
  if (auto refused = check_fields(&subject, description, owner, &blocked_by))
    co_return std::unexpected(std::move(*refused));
  common::async::Mutex::Guard guard;
  // Held until the coroutine returns, so the count and the insert form one step. Without it, two
  // callers that both see one free place would both insert and pass the limit.
  guard = co_await create_lock_.lock();
  auto existing = co_await repository_->list_tasks(team_id);
  if (!existing) co_return std::unexpected(TeamError(std::move(existing.error())));
  if (existing->size() >= limits::kMaxTasksPerTeam) {
    co_return std::unexpected(TeamError::invalid_request(
        fmt::format("the task board is full ({} tasks, the limit of a team); update the existing tasks with "
                    "team_task_update instead of creating new ones",
                    existing->size())));
  }
  // All blockers are looked up before anything is written, so an unknown id leaves the board
  // unchanged. The lookup takes the team's id along with the blocker's.
  for (const auto& id : blocked_by) {
    auto found = co_await repository_->find_task_by_id(team_id, id);
    if (!found) co_return std::unexpected(TeamError(std::move(found.error())));
    if (!*found) co_return std::unexpected(TeamError::blocked_task_not_found(id));
  }
  db::TeamTaskRow row;
  row.id = common::generate_id();
  row.team_id = std::move(team_id);
  row.subject = std::move(subject);
  row.description = std::move(description);
  row.status = std::string(to_string(TaskStatus::Pending));
  row.owner = std::move(owner);
  // Written from the vector without moving it, because the loop after the insert still needs the
  // ids. team_id was moved above, so later lines read row.team_id.
  row.blocked_by = common::record::write_text(blocked_by);
  // No task can wait for an id generated a moment ago. The text must be a JSON array, not an empty
  // string, because check_unblocks parses it.
  row.blocks = "[]";
  row.created_at = row.updated_at = common::now_ms();
  auto created = co_await repository_->create_task(row);
  if (!created) co_return std::unexpected(TeamError(std::move(created.error())));
  // Writes the other side of the dependency. If B is created with blocked_by ["A"], B's id is
  // appended to A's blocks here, and that is where completing A will look for it.
  for (const auto& id : blocked_by) {
    auto appended = co_await repository_->append_to_blocks(id, row.id);
    if (!appended) co_return std::unexpected(TeamError(std::move(appended.error())));
  }
  common::log_event(*task_board_logger(), spdlog::level::debug, "task created",
                    {{"team_id", row.team_id}, {"task_id", row.id}, {"subject", row.subject}});
  co_return TeamTask::from_row(row);
}

// Changes only the fields that are set in `update`; the rest stay unset in the parameters.
asio::awaitable<TeamResult<TeamTask>> TaskBoard::update_task(std::string team_id, std::string task_id,
                                                             TaskUpdate update) {
  if (auto refused = check_fields(nullptr, update.description, update.owner,
                                  update.blocked_by ? &*update.blocked_by : nullptr))
    co_return std::unexpected(std::move(*refused));
  // Read first for two reasons. It shows that the task belongs to the team, since the repository's
  // update takes only the task id, and it supplies the blocks list used when the task is
  // completed.
  auto before = co_await repository_->find_task_by_id(team_id, task_id);
  if (!before) co_return std::unexpected(TeamError(std::move(before.error())));
  if (!*before) co_return std::unexpected(TeamError::task_not_found(task_id));
  db::UpdateTaskParams params;
  if (update.status) params.status = std::string(to_string(*update.status));
  params.description = std::move(update.description);
  params.owner = std::move(update.owner);
  if (update.blocked_by) params.blocked_by = common::record::write_text(*update.blocked_by);
  if (update.metadata) params.metadata = common::json::to_text(*update.metadata);
  auto updated = co_await repository_->update_task(task_id, std::move(params));
  if (!updated) co_return std::unexpected(TeamError(std::move(updated.error())));
  // An update without a status compares unequal here, so editing only the text of a task releases
  // nothing.
  if (update.status == TaskStatus::Completed) {
    auto released = co_await check_unblocks(task_id, std::move(**before));
    if (!released) co_return std::unexpected(std::move(released.error()));
  }
  // The row is read again so that the caller gets what is stored now. It may be gone by this time,
  // which is reported as not found.
  auto after = co_await repository_->find_task_by_id(team_id, task_id);
  if (!after) co_return std::unexpected(TeamError(std::move(after.error())));
  if (!*after) co_return std::unexpected(TeamError::task_not_found(task_id));
  common::log_event(*task_board_logger(), spdlog::level::debug, "task updated",
                    {{"team_id", team_id}, {"task_id", task_id}});
  co_return TeamTask::from_row(**after);
}

// Releases the tasks that waited for `completed_id`. If its blocks list is ["B", "C"], the id is
// removed from the blocked_by of B and then of C. The first failure ends the walk and is returned.
asio::awaitable<TeamResult<void>> TaskBoard::check_unblocks(std::string completed_id,
                                                            db::TeamTaskRow before) {
  auto waiting = common::record::read_text<std::vector<std::string>>(before.blocks);
  // A list that cannot be parsed is an error. Treating it as empty would leave the waiting tasks
  // blocked without a word.
  if (!waiting) {
    co_return std::unexpected(
        TeamError::json(fmt::format("task {} blocks: {}", completed_id, waiting.error().message)));
  }
  for (const auto& id : *waiting) {
    auto removed = co_await repository_->remove_from_blocked_by(id, completed_id);
    if (!removed) co_return std::unexpected(TeamError(std::move(removed.error())));
    common::log_event(*task_board_logger(), spdlog::level::debug, "dependency unblocked",
                      {{"completed", completed_id}, {"unblocked", id}});
  }
  co_return TeamResult<void>{};
}

}  // namespace mirbex::team
