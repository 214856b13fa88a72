/*
 * Stores teams, the mailbox between their agents and their task board in SQLite. Single statements
 * go through db_.run; work that reads rows and then writes according to what it read goes through
 * db_.transaction, so that both steps see the same state. The dependency lists of a task are JSON
 * arrays kept in text columns, and edit_list is the shared path for changing one entry of them.
 * Times for updates are taken before the callable starts, and callables capture the by-value
 * parameters held in the coroutine frame.
 */
#include "mirbex/db/repository/sqlite_team.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"
#include "repository/partial_update.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {
namespace {

using repository::any_count;
using repository::insert_row;
using repository::PartialUpdate;
using repository::require_changed;

// The callable refers to id rather than copying it, so it must be used while that string is alive.
auto team_not_found(const std::string& id) {
  return [&id] { return fmt::format("team {}", id); };
}

auto task_not_found(const std::string& id) {
  return [&id] { return fmt::format("task {}", id); };
}

// read_unread_and_mark and peek_unread share this query, so both see the same messages in the same
// order, oldest first.
constexpr std::string_view kUnread =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at FROM "
    "mailbox "
    "WHERE team_id = ? AND to_agent_id = ? AND read = 0 ORDER BY created_at ASC";

constexpr std::string_view kHistory =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at FROM "
    "mailbox "
    "WHERE team_id = ? AND to_agent_id = ? ORDER BY created_at ASC";

// The same as kHistory with a limit as third parameter. The limit is applied after the ascending
// sort, so it counts from the oldest message.
constexpr std::string_view kHistoryLimited =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at FROM "
    "mailbox "
    "WHERE team_id = ? AND to_agent_id = ? ORDER BY created_at ASC LIMIT ?";

// A dependency list: the elements of a JSON array of strings; any other text is the empty list.
std::vector<std::string> parse_id_list(std::string_view text) {
  std::vector<std::string> ids;
  auto value = common::json::parse(text);
  // Text that is not JSON and JSON of another type, such as {"a":1}, both end here as an empty
  // list.
  if (!value || !value->is_array()) return ids;
  for (const auto& element : *value) {
    // One element that is not a string voids the whole list, including the ids already gathered:
    // ["a",1] gives an empty list, not a.
    if (!element.is_string()) return {};
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

// The compact JSON text of a dependency list: ["a","b"].
std::string write_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The comma goes before each element but the first, so an empty list comes out as [] and there
    // is no trailing comma.
    if (i > 0) out += ',';
    common::json::write_string(out, ids[i]);
  }
  out += ']';
  return out;
}

// Reads one task's dependency list, edits it and writes it back with
// `updated_at`, on the caller's transaction. NotFound "task {}" without the task.
template <class Edit>
std::expected<void, DbError> edit_list(Connection& c, const std::string& task_id,
                                       std::string TeamTaskRow::*list, std::string_view write,
                                       std::int64_t now, Edit edit) {
  // The caller must hold a transaction from this read to the write below, or an edit made by
  // another connection in between would be lost.
  auto task = c.fetch_optional("SELECT * FROM team_tasks WHERE id = ?", &TeamTaskRow::from_row, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(DbError::not_found(task_not_found(task_id)()));
  // The member given as list and the column set by write must be the same one, otherwise one list
  // would be read and the other overwritten.
  std::vector<std::string> ids = parse_id_list((**task).*list);
  // The edit works on the list in place. Text that parse_id_list rejected arrives here as an empty
  // list, and the write then replaces it.
  edit(ids);
  // The binding order is list, time, task id, which the statement passed in must follow. The write
  // happens even when the edit changed nothing, so updated_at moves in any case.
  auto written = c.execute(write, write_id_list(ids), now, task_id);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

// ---- teams ----

DbAwaitable<void> SqliteTeamRepository::create_team(TeamRow team) const {
  auto work = [&](Connection& c) { return any_count(insert_row(c, "teams", team)); };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<TeamRow>> SqliteTeamRepository::list_teams() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM teams ORDER BY created_at ASC", &TeamRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<TeamRow>> SqliteTeamRepository::list_teams_by_user(std::string user_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_all("SELECT * FROM teams WHERE user_id = ? ORDER BY created_at ASC", &TeamRow::from_row,
                       user_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<TeamRow>> SqliteTeamRepository::get_team(std::string id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM teams WHERE id = ?", &TeamRow::from_row, id);
  };
  co_return co_await db_.run(work);
}

// Builds the SET list from the fields present in changes, so columns that are not named keep their
// values.
DbAwaitable<void> SqliteTeamRepository::update_team(std::string id, UpdateTeamParams changes) const {
  PartialUpdate update;
  update.set_if("name", changes.name);
  update.set_if("agents", changes.agents);
  update.set_if("lead_agent_id", changes.lead_agent_id);
  // With nothing to set, the call succeeds without touching the database. The id is not looked up,
  // so an unknown team gives no error here, and updated_at stays as it was.
  if (update.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(update.execute(c, "teams", "updated_at", now, "id", id), team_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteTeamRepository::delete_team(std::string id) const {
  // The statement names the teams table alone; messages and tasks have delete methods of their
  // own, delete_mailbox_by_team and delete_tasks_by_team.
  auto work = [&](Connection& c) {
    return require_changed(c.execute("DELETE FROM teams WHERE id = ?", id), team_not_found(id));
  };
  co_return co_await db_.run(work);
}

// ---- mailbox ----

DbAwaitable<void> SqliteTeamRepository::write_message(MailboxMessageRow message) const {
  auto work = [&](Connection& c) { return any_count(insert_row(c, "mailbox", message)); };
  co_return co_await db_.run(work);
}

// Hands out the unread messages of one agent and marks them in the same transaction, so a later
// call does not return them again. If the marking fails, the caller gets the error and not the
// messages.
DbAwaitable<std::vector<MailboxMessageRow>> SqliteTeamRepository::read_unread_and_mark(
    std::string team_id, std::string to_agent_id) const {
  auto work = [&](Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    if (auto pragma = c.execute_script("PRAGMA read_uncommitted = false"); !pragma)
      return std::unexpected(std::move(pragma.error()));
    auto rows = c.fetch_all(kUnread, &MailboxMessageRow::from_row, team_id, to_agent_id);
    // A failed read and an empty mailbox both leave here, so the UPDATE runs only when there is
    // something to mark.
    if (!rows || rows->empty()) return rows;
    // The filter of the read: the rows marked are the rows returned.
    auto marked = c.execute("UPDATE mailbox SET read = 1 WHERE team_id = ? AND to_agent_id = ? AND read = 0",
                            team_id, to_agent_id);
    if (!marked) return std::unexpected(std::move(marked.error()));
    // The rows were fetched before the UPDATE, so their read field still shows them as unread.
    return rows;
  };
  co_return co_await db_.transaction(work);
}

// Leaves the messages unread, so repeated calls return them again.
DbAwaitable<std::vector<MailboxMessageRow>> SqliteTeamRepository::peek_unread(std::string team_id,
                                                                              std::string to_agent_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_all(kUnread, &MailboxMessageRow::from_row, team_id, to_agent_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::int64_t> SqliteTeamRepository::count_unread(std::string team_id,
                                                             std::string to_agent_id) const {
  auto work = [&](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto count = c.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM mailbox WHERE team_id = ? AND to_agent_id = ? AND read = 0", team_id, to_agent_id);
    if (!count) return std::unexpected(std::move(count.error()));
    // COUNT(*) yields a row even for an empty mailbox; the fallback serves the optional that
    // query_scalar returns.
    return count->value_or(0);
  };
  co_return co_await db_.run(work);
}

// Splits the ids into chunks of at most kMarkReadChunk, which bounds the number of parameters in
// one statement. If the chunk size were 500, 1200 ids would go out as 500, 500 and 200. An empty
// list runs no statement.
DbAwaitable<void> SqliteTeamRepository::mark_read_batch(std::vector<std::string> ids) const {
  std::span<const std::string> rest(ids);
  while (!rest.empty()) {
    const auto chunk = rest.first(std::min(rest.size(), kMarkReadChunk));
    // rest is advanced before the await; chunk still points into ids, which stays in place in the
    // coroutine frame.
    rest = rest.subspan(chunk.size());
    // Each chunk is its own statement on a pooled connection; no transaction spans them.
    auto work = [&chunk](Connection& c) {
      return any_count(repository::execute_in_list(c, "UPDATE mailbox SET read = 1 WHERE id IN ", chunk));
    };
    auto marked = co_await db_.run(work);
    // The first failure ends the loop. Chunks already done stay marked, and repeating the call
    // with the same ids is harmless because it sets the same value.
    if (!marked) co_return marked;
  }
  co_return std::expected<void, DbError>{};
}

DbAwaitable<std::vector<MailboxMessageRow>> SqliteTeamRepository::get_history(
    std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) const {
  auto work = [&](Connection& c) {
    // Without a limit the whole history is returned, read and unread. SQLite treats a negative
    // LIMIT as no limit, so a negative value has the same effect.
    if (limit)
      return c.fetch_all(kHistoryLimited, &MailboxMessageRow::from_row, team_id, to_agent_id, *limit);
    return c.fetch_all(kHistory, &MailboxMessageRow::from_row, team_id, to_agent_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteTeamRepository::delete_mailbox_by_team(std::string team_id) const {
  auto work = [&](Connection& c) {
    return any_count(c.execute("DELETE FROM mailbox WHERE team_id = ?", team_id));
  };
  co_return co_await db_.run(work);
}

// ---- task board ----

DbAwaitable<void> SqliteTeamRepository::create_task(TeamTaskRow task) const {
  auto work = [&](Connection& c) { return any_count(insert_row(c, "team_tasks", task)); };
  co_return co_await db_.run(work);
}

// Both ids must match, so a task of another team comes back as an empty optional.
DbAwaitable<std::optional<TeamTaskRow>> SqliteTeamRepository::find_task_by_id(std::string team_id,
                                                                              std::string task_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM team_tasks WHERE team_id = ? AND id = ?", &TeamTaskRow::from_row,
                            team_id, task_id);
  };
  co_return co_await db_.run(work);
}

// blocked_by is replaced as a whole here, while remove_from_blocked_by takes out one entry. blocks
// is not among the fields and grows through append_to_blocks.
DbAwaitable<void> SqliteTeamRepository::update_task(std::string task_id, UpdateTaskParams changes) const {
  PartialUpdate update;
  update.set_if("status", changes.status);
  update.set_if("description", changes.description);
  update.set_if("owner", changes.owner);
  update.set_if("blocked_by", changes.blocked_by);
  update.set_if("metadata", changes.metadata);
  // As in update_team, an empty change succeeds without checking that the task exists.
  if (update.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(update.execute(c, "team_tasks", "updated_at", now, "id", task_id),
                           task_not_found(task_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<TeamTaskRow>> SqliteTeamRepository::list_tasks(std::string team_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_all("SELECT * FROM team_tasks WHERE team_id = ? ORDER BY created_at ASC",
                       &TeamTaskRow::from_row, team_id);
  };
  co_return co_await db_.run(work);
}

// Edits the blocks list of task_id alone; the blocked_by list of the other task is not touched, so
// a caller that wants both sides must write both.
DbAwaitable<void> SqliteTeamRepository::append_to_blocks(std::string task_id,
                                                         std::string blocked_task_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return edit_list(c, task_id, &TeamTaskRow::blocks,
                     "UPDATE team_tasks SET blocks = ?, updated_at = ? WHERE id = ?", now,
                     [&](std::vector<std::string>& ids) {
                       // Keeps the list free of repeats: adding t3 to ["t2"] gives ["t2","t3"],
                       // and adding t2 again leaves the entries as they are.
                       if (std::find(ids.begin(), ids.end(), blocked_task_id) == ids.end())
                         ids.push_back(blocked_task_id);
                     });
  };
  co_return co_await db_.transaction(work);
}

// The counterpart of append_to_blocks for the other list. It removes every entry equal to
// blocking_task_id, and an id that is not in the list is no error; a missing task is.
DbAwaitable<void> SqliteTeamRepository::remove_from_blocked_by(std::string task_id,
                                                               std::string blocking_task_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return edit_list(c, task_id, &TeamTaskRow::blocked_by,
                     "UPDATE team_tasks SET blocked_by = ?, updated_at = ? WHERE id = ?", now,
                     [&](std::vector<std::string>& ids) { std::erase(ids, blocking_task_id); });
  };
  co_return co_await db_.transaction(work);
}

DbAwaitable<void> SqliteTeamRepository::delete_tasks_by_team(std::string team_id) const {
  auto work = [&](Connection& c) {
    return any_count(c.execute("DELETE FROM team_tasks WHERE team_id = ?", team_id));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
