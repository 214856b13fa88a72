// Conversation rows, turn state and the settling writes of paired devices.

#include "mirbex/db/repository/sqlite_conversation.hpp"

#include <fmt/format.h>

#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/market_lookup.hpp"
#include "repository/bind_value.hpp"
#include "repository/conversation_statements.hpp"
#include "repository/outcome.hpp"
#include "repository/row_list.hpp"

namespace mirbex::db {
namespace {

using repository::Fragments;
using repository::require_changed;

template <class T>
using Result = std::expected<T, DbError>;

constexpr std::uint32_t kDefaultConversationPage = 20;

// The message is formatted only when the returned function is called. It holds `id` by reference,
// so the string must outlive it.
auto conversation_not_found(const std::string& id) {
  return [&id] { return fmt::format("Conversation '{}' not found", id); };
}

// Takes the result of a query builder directly, so a failure to prepare or bind reaches the caller
// the same way as a failure to execute. The number of changed rows is dropped; callers that need a
// row to exist use require_changed instead.
Result<void> run(Result<Statement> st) {
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The filter conditions of a conversation list, after the user condition.
void append_filter_conditions(Fragments& where, const ConversationFilters& filters) {
  // Placeholders are bound by position, so each condition must add its texts and values in the
  // same order.
  if (filters.source) where.add("source = ?", *filters.source);
  // The job id may stand in `extra` under either spelling, so it is bound twice, once for each
  // placeholder. The parentheses keep the OR apart from the ANDs that join the conditions.
  if (filters.cron_job_id) {
    where.texts.push_back(
        "(json_extract(extra, '$.cronJobId') = ? OR json_extract(extra, '$.cron_job_id') = ?)");
    where.values.emplace_back(*filters.cron_job_id);
    where.values.emplace_back(*filters.cron_job_id);
  }
  if (filters.pinned) where.add("pinned = ?", *filters.pinned);
}

// The readable rows among the first `keep` of a conversation list (see row_list.hpp).
Result<repository::ReadableRows<ConversationRow>> fetch_conversations(Connection& c, const std::string& sql,
                                                                      const Fragments& where,
                                                                      std::int64_t limit, std::size_t keep) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // bind returns the first parameter index after the conditions, which is where the trailing LIMIT
  // belongs.
  auto next = where.bind(*st, 1);
  if (!next) return std::unexpected(std::move(next.error()));
  if (auto b = st->bind(*next, limit); !b) return std::unexpected(std::move(b.error()));
  return repository::readable_rows<ConversationRow>(*st, "conversations", keep);
}

// The assistant named by "assistant_id" in a conversation's `extra`, when it is a non-empty string.
std::optional<std::string> assistant_of(const ConversationRow& row) {
  // An `extra` that does not parse, or is not an object, counts as naming no assistant rather than
  // as an error.
  auto extra = common::json::parse(row.extra);
  if (!extra || !extra->is_object()) return std::nullopt;
  const auto it = extra->find("assistant_id");
  if (it == extra->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// Overwrites whatever turn was marked before. A conversation that does not exist changes no row
// and still counts as success, unlike in finish_turn_in.
Result<void> set_running_turn(Connection& c, const std::string& conversation_id, const std::string& turn_id) {
  auto done =
      c.execute("UPDATE conversations SET running_turn_id = ? WHERE id = ?", turn_id, conversation_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The claim completion that opens both settling writes, and the bound on the device's records.
Result<bool> complete_claim(Connection& c, const TunnelIdemSettle& settle) {
  auto held = settle_idem_claim(c, settle);
  // A failure and a claim that is not held both leave here unchanged, before the device's other
  // records are touched. The caller has to tell the two apart, and to roll back its transaction in
  // both cases.
  if (!held || !*held) return held;
  if (auto bounded = bound_idem_records(c, settle.device_id, settle.idem_key); !bounded)
    return std::unexpected(std::move(bounded.error()));
  return true;
}

// A turn's end (see finish_turn), inside the caller's transaction, in one
// statement: the row is finished, the running turn let go when it is this
// one, and the last turn recorded unless the row holds a newer end of this
// run (every CASE reads the row as it was before the statement).
Result<void> finish_turn_in(Connection& c, const std::string& conversation_id, const std::string& turn_id,
                            const std::string& outcome, std::int64_t ended_at, const TurnOrder& order) {
  static const std::string sql = [] {
    // This end is newer than the recorded one: none is recorded, it is of
    // another run (or of the start-up close, which names none), or it is of
    // this run with a lower number.
    const std::string newer =
        "(last_turn_boot IS NULL OR last_turn_seq IS NULL OR last_turn_boot <> ?5 OR last_turn_seq < ?6)";
    // The five last-turn columns share one condition, so they move together or not at all. For
    // example, `last_turn_id` becomes `?2` when this end is newer and otherwise keeps its own
    // value. With run "a" and number 7 recorded, an end of run "a" with number 5 or 7 leaves all
    // five alone, while number 8, or any end of another run, replaces them.
    auto latest = [&](const char* column, const char* value) {
      return fmt::format("{0} = CASE WHEN {1} THEN {2} ELSE {0} END", column, newer, value);
    };
    // Status and `updated_at` are written even when the recorded last turn stays. The running mark
    // is cleared only if it names this turn, so a late end cannot clear the mark of a turn that
    // has started since.
    return fmt::format(
        "UPDATE conversations SET status = 'finished', updated_at = ?1, running_turn_id = CASE WHEN "
        "running_turn_id = ?2 THEN NULL ELSE running_turn_id END, {}, {}, {}, {}, {} WHERE id = ?3",
        latest("last_turn_id", "?2"), latest("last_turn_outcome", "?4"), latest("last_turn_ended_at", "?1"),
        latest("last_turn_boot", "?5"), latest("last_turn_seq", "?6"));
  }();
  // The arguments follow the parameter numbers: ended_at is ?1, turn_id ?2, conversation_id ?3,
  // outcome ?4, boot ?5 and seq ?6. No matching conversation gives a not-found error.
  return require_changed(c.execute(sql, ended_at, turn_id, conversation_id, outcome, order.boot, order.seq),
                         conversation_not_found(conversation_id));
}

}  // namespace

namespace repository {

// Returns the statement bound but not executed, so that the caller can run it inside its own
// transaction. The SQL and the binding both come from the row's column list, which keeps their
// order in step.
Result<Statement> insert_conversation_query(Connection& conn, const ConversationRow& row) {
  static const std::string sql = ConversationRow::columns().insert_into("conversations");
  auto st = conn.prepare(sql);
  if (!st) return st;
  if (auto b = row.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
  return st;
}

Result<Statement> insert_message_query(Connection& conn, const MessageRow& message) {
  static const std::string sql = MessageRow::columns().insert_into("messages");
  auto st = conn.prepare(sql);
  if (!st) return st;
  if (auto b = message.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
  return st;
}

// Keeps one snapshot per conversation. A second write replaces every other field but leaves
// `created_at` as first stored, because the update list omits it.
Result<Statement> upsert_snapshot_query(Connection& conn, const AssistantSnapshotInput& in,
                                        std::int64_t now) {
  auto st = conn.prepare(
      "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
      "assistant_key, "
      "assistant_source, assistant_name, assistant_avatar_type, assistant_avatar_value, agent_backend, "
      "rules_content, default_model_mode, resolved_model_id, default_permission_mode, "
      "resolved_permission_value, "
      "default_skills_mode, resolved_skill_ids, resolved_disabled_builtin_skill_ids, default_mcps_mode, "
      "resolved_mcp_ids, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?) "
      "ON CONFLICT(conversation_id) DO UPDATE SET assistant_definition_id = "
      "excluded.assistant_definition_id, "
      "assistant_key = excluded.assistant_key, assistant_source = excluded.assistant_source, "
      "assistant_name = excluded.assistant_name, assistant_avatar_type = excluded.assistant_avatar_type, "
      "assistant_avatar_value = excluded.assistant_avatar_value, agent_backend = excluded.agent_backend, "
      "rules_content = excluded.rules_content, default_model_mode = excluded.default_model_mode, "
      "resolved_model_id = excluded.resolved_model_id, default_permission_mode = "
      "excluded.default_permission_mode, "
      "resolved_permission_value = excluded.resolved_permission_value, "
      "default_skills_mode = excluded.default_skills_mode, resolved_skill_ids = excluded.resolved_skill_ids, "
      "resolved_disabled_builtin_skill_ids = excluded.resolved_disabled_builtin_skill_ids, "
      "default_mcps_mode = excluded.default_mcps_mode, resolved_mcp_ids = excluded.resolved_mcp_ids, "
      "updated_at = excluded.updated_at");
  if (!st) return st;
  // The twenty placeholders are positional, so this order must match the column list above. `now`
  // is bound twice, for `created_at` and `updated_at`.
  if (auto b = st->bind_all(
          in.conversation_id, in.assistant_definition_id, in.assistant_key, in.assistant_source,
          in.assistant_name, in.assistant_avatar_type, in.assistant_avatar_value, in.agent_backend,
          in.rules_content, in.default_model_mode, in.resolved_model_id, in.default_permission_mode,
          in.resolved_permission_value, in.default_skills_mode, in.resolved_skill_ids,
          in.resolved_disabled_builtin_skill_ids, in.default_mcps_mode, in.resolved_mcp_ids, now, now);
      !b)
    return std::unexpected(std::move(b.error()));
  return st;
}

}  // namespace repository

// ---- conversations ----

namespace {
std::expected<std::optional<ConversationRow>, DbError> conversation_by_id(Connection& c,
                                                                          const std::string& id) {
  return c.fetch_optional("SELECT * FROM conversations WHERE id = ?", &ConversationRow::from_row, id);
}
}  // namespace

DbAwaitable<std::optional<ConversationRow>> SqliteConversationRepository::get(std::string id) const {
  auto work = [&id](Connection& c) { return conversation_by_id(c, id); };
  co_return co_await db_.run(work);
}

DbAwaitable<ConversationWithHold> SqliteConversationRepository::get_with_open_hold(std::string id) const {
  auto work = [&id](Connection& c) -> Result<ConversationWithHold> {
    ConversationWithHold out;
    auto row = conversation_by_id(c, id);
    if (!row) return std::unexpected(std::move(row.error()));
    out.row = std::move(*row);
    // The hold is looked up only when the conversation exists, and in the same work as the row.
    if (out.row) out.hold = open_hold_of(c, id);
    return out;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::create(ConversationRow row) const {
  auto work = [&row](Connection& c) { return run(repository::insert_conversation_query(c, row)); };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::update(std::string id, ConversationRowUpdate update) const {
  // Without this return the statement would have an empty SET list, which is not valid SQL. It
  // also means that an empty update succeeds without checking that the conversation exists.
  if (update.empty()) co_return Result<void>{};
  Fragments set;
  if (update.name) set.add("name = ?", *update.name);
  if (update.pinned) set.add("pinned = ?", *update.pinned);
  // These fields are tested with is_missing, so one that was not given leaves its column alone,
  // while one that was given is bound as it is.
  if (!update.pinned_at.is_missing()) set.add("pinned_at = ?", update.pinned_at.get());
  if (!update.model.is_missing()) set.add("model = ?", update.model.get());
  if (update.extra) set.add("extra = ?", *update.extra);
  if (update.status) set.add("status = ?", std::string(common::record::to_string(*update.status)));
  // `updated_at` changes only when the caller gives it. The lists are sorted by it, so a rename
  // without it leaves the conversation in its place.
  if (update.updated_at) set.add("updated_at = ?", *update.updated_at);
  const std::string sql = "UPDATE conversations SET " + set.join(", ") + " WHERE id = ?";
  auto work = [&](Connection& c) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    // The SET values take the first parameters and the id takes the next one: with a name and a
    // pinned flag, they are 1 and 2 and the id is 3.
    auto next = set.bind(*st, 1);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto b = st->bind(*next, id); !b) return std::unexpected(std::move(b.error()));
    return require_changed(st->execute(), conversation_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::remove(std::string id) const {
  auto work = [&id](Connection& c) {
    // Deleting a conversation that is not there is reported as not found, not as success.
    return require_changed(c.execute("DELETE FROM conversations WHERE id = ?", id),
                           conversation_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<common::PaginatedResult<ConversationRow>> SqliteConversationRepository::list_paginated(
    std::string user_id, ConversationFilters filters) const {
  const std::uint32_t page_size = filters.limit == 0 ? kDefaultConversationPage : filters.limit;
  // The count leaves the cursor out, so `total` covers the whole filtered list on every page, not
  // just what remains after the cursor.
  Fragments count_where;
  count_where.add("user_id = ?", user_id);
  append_filter_conditions(count_where, filters);

  Fragments page_where;
  page_where.add("user_id = ?", user_id);
  // The cursor is the id of a conversation, and its place is looked up when the query runs. Ties
  // in `updated_at` are settled by id, as in the ORDER BY: after a cursor row (100, "b") come
  // (100, "a") and (90, "z"), but not (100, "c"). If the cursor row has been deleted, the
  // subqueries give NULL, no row matches and the page is empty.
  if (filters.cursor) {
    // The leading bound lets the index range start at the cursor, so a late
    // page costs what the first one does.
    page_where.texts.push_back(
        "updated_at <= (SELECT updated_at FROM conversations WHERE id = ?) AND (updated_at < (SELECT "
        "updated_at "
        "FROM conversations WHERE id = ?) OR (updated_at = (SELECT updated_at FROM conversations WHERE id = "
        "?) AND "
        "id < ?))");
    // The condition above has four placeholders, and all of them take the same cursor id.
    for (int i = 0; i < 4; ++i) page_where.values.emplace_back(*filters.cursor);
  }
  // The filters are added after the cursor so that their values follow the cursor's four, in the
  // order of the SQL text.
  append_filter_conditions(page_where, filters);

  const std::string count_sql = "SELECT COUNT(*) AS n FROM conversations WHERE " + count_where.join(" AND ");
  const std::string page_sql = "SELECT * FROM conversations WHERE " + page_where.join(" AND ") +
                               " ORDER BY updated_at DESC, id DESC LIMIT ?";
  auto work = [&](Connection& c) -> Result<common::PaginatedResult<ConversationRow>> {
    auto st = c.prepare(count_sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = count_where.bind(*st, 1); !b) return std::unexpected(std::move(b.error()));
    // A COUNT without grouping yields exactly one row, so only a failure has to be checked, not
    // whether a row came.
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    auto total = st->row().get<std::int64_t>("n");
    if (!total) return std::unexpected(std::move(total.error()));
    // The count statement has given its row but has not been stepped to its end. Resetting it ends
    // its read before the page query starts.
    st->reset();

    // One row more than the page is asked for, only to learn whether another page follows: a page
    // of 20 reads up to 21 rows, and the 21st sets `has_more` but is not returned. The sum is made
    // in 64 bits, so the largest 32-bit limit does not wrap to 0.
    auto rows = fetch_conversations(c, page_sql, page_where, std::int64_t{page_size} + 1, page_size);
    if (!rows) return std::unexpected(std::move(rows.error()));
    common::PaginatedResult<ConversationRow> page;
    page.total = static_cast<std::uint64_t>(*total);
    // This compares the rows read, not the items kept, so a page that drops an unreadable row
    // still reports that more follow.
    page.has_more = rows->rows > page_size;
    page.items = std::move(rows->items);
    return page;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<ConversationRow>> SqliteConversationRepository::find_by_source_and_chat(
    std::string user_id, std::string source, std::string channel_chat_id, std::string type) const {
  // Several conversations can match the same chat and type; the most recently updated one is
  // returned.
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        "SELECT * FROM conversations WHERE user_id = ? AND source = ? AND channel_chat_id = ? AND type = ? "
        "ORDER BY updated_at DESC LIMIT 1",
        &ConversationRow::from_row, user_id, source, channel_chat_id, type);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<ConversationRow>> SqliteConversationRepository::list_by_cron_job(
    std::string user_id, std::string cron_job_id) const {
  auto work = [&](Connection& c) {
    return repository::list_rows<ConversationRow>(
        c, "conversations",
        "SELECT * FROM conversations WHERE user_id = ? AND (json_extract(extra, '$.cronJobId') = ? OR "
        "json_extract(extra, '$.cron_job_id') = ?) ORDER BY updated_at DESC",
        user_id, cron_job_id, cron_job_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<ConversationRow>> SqliteConversationRepository::list_team_bound(
    std::optional<std::string> team_id) const {
  // Both conditions are the index's own expression, so that only the
  // team-bound rows are read.
  auto work = [&](Connection& c) {
    if (team_id) {
      // The CASE has no ELSE, so a row whose `extra` is not valid JSON gives NULL and matches
      // neither this query nor the one below. Rewriting the expression, even to an equivalent one,
      // would keep SQLite from using the index on it.
      return repository::list_rows<ConversationRow>(
          c, "conversations",
          "SELECT * FROM conversations WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') "
          "END = ? ORDER BY created_at, id",
          *team_id);
    }
    return repository::list_rows<ConversationRow>(
        c, "conversations",
        "SELECT * FROM conversations WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END "
        "IS NOT NULL ORDER BY created_at, id");
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<ConversationRow>> SqliteConversationRepository::list_associated(
    std::string user_id, std::string conversation_id) const {
  auto work = [&](Connection& c) -> Result<std::vector<ConversationRow>> {
    auto row = c.fetch_optional("SELECT * FROM conversations WHERE id = ? AND user_id = ?",
                                &ConversationRow::from_row, conversation_id, user_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // A conversation of another user gives the same not-found error as one that does not exist, so
    // the answer does not reveal which it is.
    if (!*row) return std::unexpected(DbError::not_found(conversation_not_found(conversation_id)()));
    auto extra = common::json::parse((*row)->extra);
    // Having no usable workspace is a normal state: an `extra` that does not parse, or a workspace
    // that is absent, empty or not a string, gives an empty list.
    if (!extra || !extra->is_object()) return std::vector<ConversationRow>{};
    const auto ws = extra->find("workspace");
    if (ws == extra->end() || !ws->is_string() || ws->get_ref<const std::string&>().empty())
      return std::vector<ConversationRow>{};
    // `id <> ?` keeps the conversation itself out of its list of associates.
    return repository::list_rows<ConversationRow>(c, "conversations",
                                                  "SELECT * FROM conversations WHERE user_id = ? AND id <> ? "
                                                  "AND json_extract(extra, '$.workspace') = ? "
                                                  "ORDER BY updated_at DESC",
                                                  user_id, conversation_id, ws->get<std::string>());
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteConversationRepository::has_workspace(std::string user_id,
                                                              std::vector<std::string> workspaces) const {
  auto work = [&](Connection& c) -> Result<bool> {
    // The search ends at the first workspace in use, and an empty list gives false. EXISTS gives 0
    // or 1, so the value, not the presence of a row, is tested.
    for (const auto& workspace : workspaces) {
      auto found = c.query_scalar<std::int64_t>(
          "SELECT EXISTS(SELECT 1 FROM conversations WHERE user_id = ? AND json_valid(extra) AND "
          "json_extract(extra, '$.workspace') = ?)",
          user_id, workspace);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->value_or(0) != 0) return true;
    }
    return false;
  };
  co_return co_await db_.run(work);
}

// ---- turn state ----

// A turn's own writes (its user message, its running mark, its replies and
// its end) are grouped works: the turns of many chats running side by side
// share one commit instead of syncing the log one after the other.

DbAwaitable<void> SqliteConversationRepository::finish_turn(std::string conversation_id, std::string turn_id,
                                                            std::string outcome, std::int64_t ended_at,
                                                            TurnOrder order) const {
  auto work = [&](Connection& c) {
    return finish_turn_in(c, conversation_id, turn_id, outcome, ended_at, order);
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<void> SqliteConversationRepository::finish_turn_with_message(
    MessageRow message, bool stored, std::vector<MessageRow> notices, std::string turn_id,
    std::string outcome, std::int64_t ended_at, TurnOrder order) const {
  // The notices are inserted first, then the turn's message is written, and the end of the turn
  // comes last. A failure on the way returns before the conversation is marked finished.
  auto work = [&](Connection& c) -> Result<void> {
    for (const auto& notice : notices) {
      if (auto inserted = run(repository::insert_message_query(c, notice)); !inserted) return inserted;
    }
    // `stored` tells that the message already has a row, whose content, status and hidden flag are
    // then updated. Otherwise the whole message is inserted. A message without a status leaves the
    // stored status alone.
    if (stored) {
      MessageRowUpdate update;
      update.content = message.content;
      if (message.status) update.status = *message.status;
      update.hidden = message.hidden;
      if (auto done = repository::update_message_row(c, message.id, update); !done) return done;
    } else if (auto inserted = run(repository::insert_message_query(c, message)); !inserted) {
      return inserted;
    }
    // The conversation is taken from the message, so the message and the end of the turn always go
    // to the same one.
    return finish_turn_in(c, message.conversation_id, turn_id, outcome, ended_at, order);
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<std::map<std::string, LastTurn>> SqliteConversationRepository::last_turns(
    std::vector<std::string> ids) const {
  if (ids.empty()) co_return std::map<std::string, LastTurn>{};
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders.append(i == 0 ? "?" : ", ?");
  // The NOT NULL conditions let the loop below read plain values. A conversation without a
  // complete recorded end is missing from the map instead of having an empty entry, as is an id
  // that does not exist.
  const std::string sql =
      "SELECT id, last_turn_id, last_turn_outcome, last_turn_ended_at FROM conversations WHERE id IN (" +
      placeholders +
      ") AND last_turn_id IS NOT NULL AND last_turn_outcome IS NOT NULL AND last_turn_ended_at IS NOT NULL";
  auto work = [&](Connection& c) -> Result<std::map<std::string, LastTurn>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    // Parameters count from 1 while the list counts from 0. An id listed twice still matches one
    // row, so it gives one entry.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto b = st->bind(static_cast<int>(i) + 1, ids[i]); !b)
        return std::unexpected(std::move(b.error()));
    }
    std::map<std::string, LastTurn> turns;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return turns;
      const Row row = st->row();
      auto id = row.get<std::string>("id");
      auto turn = row.get<std::string>("last_turn_id");
      auto outcome = row.get<std::string>("last_turn_outcome");
      auto ended = row.get<std::int64_t>("last_turn_ended_at");
      if (!id) return std::unexpected(std::move(id.error()));
      if (!turn) return std::unexpected(std::move(turn.error()));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (!ended) return std::unexpected(std::move(ended.error()));
      turns[std::move(*id)] = LastTurn{std::move(*turn), std::move(*outcome), *ended};
    }
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::mark_turn_running(std::string conversation_id,
                                                                  std::string turn_id) const {
  auto work = [&](Connection& c) { return set_running_turn(c, conversation_id, turn_id); };
  co_return co_await db_.grouped(work);
}

DbAwaitable<void> SqliteConversationRepository::insert_message_running(MessageRow message,
                                                                       std::string running_turn_id) const {
  auto work = [&](Connection& c) -> Result<void> {
    // The message goes in before the mark, and a failed insert returns at once, so the
    // conversation is not marked as running a turn whose message was refused.
    if (auto inserted = run(repository::insert_message_query(c, message)); !inserted) return inserted;
    return set_running_turn(c, message.conversation_id, running_turn_id);
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<bool> SqliteConversationRepository::insert_message_running_checked(
    MessageRow message, bool with_hold, MessageStoreCheck check) const {
  // The reads and the check come before the write lock, so that a refused
  // send never waits for another writer; the writes are one transaction.
  auto work = [&](Connection& c) -> Result<bool> {
    // The check is called even when the conversation does not exist; `row` is then empty, and the
    // check decides what that means. The hold is read only when asked for.
    ConversationWithHold read;
    auto row = conversation_by_id(c, message.conversation_id);
    if (!row) return std::unexpected(std::move(row.error()));
    read.row = std::move(*row);
    if (with_hold && read.row) read.hold = open_hold_of(c, message.conversation_id);
    const std::optional<std::string> turn_id = check(read);
    // The check answers with the id of the turn to start, or with nothing to refuse. A refusal is
    // reported as false, not as an error, and nothing has been written by then.
    if (!turn_id) return false;
    // An early return below drops the transaction without a commit, which undoes the insert. The
    // message and the running mark are therefore stored together or not at all.
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto inserted = run(repository::insert_message_query(c, message)); !inserted)
      return std::unexpected(std::move(inserted.error()));
    if (auto running = set_running_turn(c, message.conversation_id, *turn_id); !running)
      return std::unexpected(std::move(running.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return true;
  };
  // This goes through run rather than grouped, because the work begins and commits its own
  // transaction.
  co_return co_await db_.run(work);
}

std::expected<std::vector<std::string>, DbError> repository::fail_running_turns(Connection& c,
                                                                                std::int64_t ended_at) {
  // The right-hand sides read the row as it was, so `running_turn_id` is copied to `last_turn_id`
  // although the same statement clears it. Clearing the boot and seq lets any later finish_turn
  // count as newer and replace this end. `updated_at` is left alone, so the conversations keep
  // their places in the lists. A second call finds no running turn and returns an empty list.
  return c.fetch_all(
      "UPDATE conversations SET last_turn_id = running_turn_id, last_turn_outcome = 'error', "
      "last_turn_ended_at = ?, last_turn_boot = NULL, last_turn_seq = NULL, running_turn_id = NULL, "
      "status = 'finished' WHERE running_turn_id IS NOT NULL RETURNING id",
      [](const Row& row) { return row.get<std::string>("id"); }, ended_at);
}

DbAwaitable<std::vector<std::string>> SqliteConversationRepository::fail_interrupted_turns(
    std::int64_t ended_at) const {
  auto work = [&](Connection& c) { return repository::fail_running_turns(c, ended_at); };
  co_return co_await db_.run(work);
}

// ---- settling writes ----

// Both run their own transaction on the work's connection, so that a refusal
// (a claim not held, a refused assistant) can roll back and still be a result.
// It takes the write lock at once: its first statement is a write.

DbAwaitable<bool> SqliteConversationRepository::insert_message_settling(MessageRow message,
                                                                        std::string running_turn_id,
                                                                        TunnelIdemSettle settle) const {
  auto work = [&](Connection& c) -> Result<bool> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The claim is settled before the message is written. Both are in one transaction, so a claim
    // is not left completed without its message when the insert or the mark fails.
    auto held = complete_claim(c, settle);
    if (!held || !*held) return held;  // dropping the transaction rolls it back
    if (auto inserted = run(repository::insert_message_query(c, message)); !inserted)
      return std::unexpected(std::move(inserted.error()));
    if (auto running = set_running_turn(c, message.conversation_id, running_turn_id); !running)
      return std::unexpected(std::move(running.error()));
    // The result is true only after the commit succeeded; until then, nothing of the claim, the
    // message or the mark is kept.
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return true;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<RemoteCreateOutcome> SqliteConversationRepository::create_conversation_settling(
    RemoteCreateRows rows) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> Result<RemoteCreateOutcome> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto held = complete_claim(c, rows.settle);
    if (!held) return std::unexpected(std::move(held.error()));
    // Returning without a commit rolls the transaction back, so the caller gets an ordinary
    // outcome and the database stays as it was.
    if (!*held) return RemoteCreateOutcome::NotClaimed;
    // The conversation is inserted before anything that relates to it. The running mark further
    // down is an UPDATE, which would silently match nothing if the row were not there yet.
    if (auto inserted = run(repository::insert_conversation_query(c, rows.conversation)); !inserted)
      return std::unexpected(std::move(inserted.error()));
    if (rows.snapshot) {
      if (auto written = run(repository::upsert_snapshot_query(c, *rows.snapshot, now)); !written)
        return std::unexpected(std::move(written.error()));
    }
    // The snapshot's assistant takes precedence over the one named in `extra`. When neither gives
    // a key, the check below is skipped.
    const std::optional<std::string> key = rows.snapshot
                                               ? std::optional<std::string>(rows.snapshot->assistant_key)
                                               : assistant_of(rows.conversation);
    if (key) {
      // The install is read after the claim's write, when this transaction already holds SQLite's
      // write lock. Another connection therefore cannot revoke the assistant between this check
      // and the commit.
      auto install = install_by_assistant_key(c, *key);
      if (!install) return std::unexpected(std::move(install.error()));
      // An assistant without an install record passes; a revoked one, or one with an update
      // pending, is refused. The refusal also undoes the completed claim, the conversation and the
      // snapshot, since none of them has been committed.
      if (*install && ((*install)->status == "revoked" || (*install)->pending_update))
        return RemoteCreateOutcome::AssistantRefused;
    }
    // Without a first message the conversation is created idle, and `running_turn_id` is not used.
    if (rows.first_message) {
      // The message carries its own conversation id, while the running mark is set on the new
      // conversation. If the two differed, the mark would stand on a conversation without the
      // message, so the whole creation fails.
      if (rows.first_message->conversation_id != rows.conversation.id)
        return std::unexpected(DbError::query("the first message belongs to another conversation"));
      if (auto inserted = run(repository::insert_message_query(c, *rows.first_message)); !inserted)
        return std::unexpected(std::move(inserted.error()));
      if (auto running = set_running_turn(c, rows.conversation.id, rows.running_turn_id); !running)
        return std::unexpected(std::move(running.error()));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return RemoteCreateOutcome::Created;
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
