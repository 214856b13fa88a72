// Artifacts (scheduled-job records, confirmation cards, skill suggestions) and
// assistant snapshots.

#include <fmt/format.h>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "repository/conversation_statements.hpp"
#include "repository/outcome.hpp"
#include "repository/row_list.hpp"

namespace mirbex::db {
namespace {

template <class T>
using Result = std::expected<T, DbError>;

// Requiring both keys means an artifact id that belongs to a different conversation reads as no
// row, even though the upsert below treats id alone as the conflict key.
constexpr std::string_view kArtifactById =
    "SELECT * FROM conversation_artifacts WHERE conversation_id = ? AND id = ?";

// Takes an open Connection instead of going through db_.run, so a work lambda can call it right
// after its own write, on the same connection.
Result<std::optional<ConversationArtifactRow>> artifact(Connection& c, const std::string& conversation_id,
                                                        const std::string& id) {
  return c.fetch_optional(kArtifactById, &ConversationArtifactRow::from_row, conversation_id, id);
}

// The row after a keyed write: none when the write changed nothing.
Result<std::optional<ConversationArtifactRow>> read_back_if_changed(Connection& c,
                                                                    Result<std::int64_t> changed,
                                                                    const std::string& conversation_id,
                                                                    const std::string& id) {
  // The error has to be tested first, because dereferencing an expected that holds an error is
  // undefined behaviour.
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows is a success with an empty optional, so callers can tell "nothing matched"
  // from a database error. SQLite counts the rows the WHERE clause matched, so writing a value the
  // row already had still counts as 1.
  if (*changed == 0) return std::optional<ConversationArtifactRow>{};
  return artifact(c, conversation_id, id);
}

}  // namespace

DbAwaitable<std::vector<ConversationArtifactRow>> SqliteConversationRepository::list_artifacts(
    std::string conversation_id) const {
  // Capturing by reference works because the parameters are taken by value and so live in the
  // coroutine frame until co_await finishes. Changing them to references would tie the lambda to
  // the caller's objects. The other methods here rely on the same arrangement.
  auto work = [&](Connection& c) {
    return repository::list_rows<ConversationArtifactRow>(
        c, "conversation artifacts",
        "SELECT * FROM conversation_artifacts WHERE conversation_id = ? ORDER BY created_at ASC, id ASC",
        conversation_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<ConversationArtifactRow>> SqliteConversationRepository::get_artifact(
    std::string conversation_id, std::string artifact_id) const {
  auto work = [&](Connection& c) { return artifact(c, conversation_id, artifact_id); };
  co_return co_await db_.run(work);
}

// Inserts or overwrites by id, then reads the row back in a second run call. The result is
// therefore what the table holds at that second step, not an echo of the argument.
DbAwaitable<ConversationArtifactRow> SqliteConversationRepository::upsert_artifact(
    ConversationArtifactRow row) const {
  // created_at is left out of the update list, so an existing row keeps its first value: stored
  // with created_at 100, then upserted with created_at 200 and updated_at 200, it ends with 100
  // and 200. conversation_id is in the list, so an upsert can move an artifact to another
  // conversation.
  static const std::string sql =
      ConversationArtifactRow::columns().insert_into("conversation_artifacts") +
      " ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, "
      "cron_job_id = excluded.cron_job_id, kind = excluded.kind, status = excluded.status, "
      "payload = excluded.payload, updated_at = excluded.updated_at";
  auto write = [&row](Connection& c) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = row.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
    return repository::any_count(st->execute());
  };
  if (auto written = co_await db_.run(write); !written) co_return std::unexpected(std::move(written.error()));
  // The lookup by the new conversation_id also works after a move, since the conflict branch has
  // already stored that id.
  auto read = [&row](Connection& c) { return artifact(c, row.conversation_id, row.id); };
  auto stored = co_await db_.run(read);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The outer layer is the database result and the inner one the optional row. The return type has
  // no empty state, so a missing row has to become an error.
  if (!*stored)
    co_return std::unexpected(
        DbError::init(fmt::format("upsert artifact did not produce row for id '{}'", row.id)));
  co_return std::move(**stored);
}

// Sets the status whatever the current one is; use transition_artifact_status when the old status
// matters. An empty result means no artifact has this pair of ids.
DbAwaitable<std::optional<ConversationArtifactRow>> SqliteConversationRepository::update_artifact_status(
    std::string conversation_id, std::string artifact_id, std::string status, std::int64_t updated_at) const {
  auto work = [&](Connection& c) {
    return read_back_if_changed(c,
                                c.execute("UPDATE conversation_artifacts SET status = ?, updated_at = ? "
                                          "WHERE conversation_id = ? AND id = ?",
                                          status, updated_at, conversation_id, artifact_id),
                                conversation_id, artifact_id);
  };
  co_return co_await db_.run(work);
}

// Compare-and-set on the status. If two callers both ask for pending to saved, the first changes
// one row and gets it back; the second no longer matches from_status, changes none and gets an
// empty optional. Empty can also mean that the artifact does not exist.
DbAwaitable<std::optional<ConversationArtifactRow>> SqliteConversationRepository::transition_artifact_status(
    std::string conversation_id, std::string artifact_id, ArtifactStatusTransition transition,
    std::int64_t updated_at) const {
  auto work = [&](Connection& c) {
    // COALESCE keeps the stored payload or cron_job_id when null is bound, so this statement
    // cannot clear either column. from_status is bound last, because its placeholder closes the
    // WHERE clause.
    return read_back_if_changed(
        c,
        c.execute(
            "UPDATE conversation_artifacts SET status = ?, payload = COALESCE(?, payload), "
            "cron_job_id = COALESCE(?, cron_job_id), updated_at = ? WHERE conversation_id = ? AND id = ? "
            "AND status = ?",
            transition.to_status, transition.payload, transition.cron_job_id, updated_at, conversation_id,
            artifact_id, transition.from_status),
        conversation_id, artifact_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::delete_artifacts_by_conversation(
    std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return repository::any_count(
        c.execute("DELETE FROM conversation_artifacts WHERE conversation_id = ?", conversation_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<ConversationArtifactRow>>
SqliteConversationRepository::mark_skill_suggest_artifacts_saved(std::string cron_job_id,
                                                                 std::int64_t updated_at) const {
  auto work = [&](Connection& c) -> Result<std::vector<ConversationArtifactRow>> {
    // Skipping rows already saved preserves their updated_at. The select that follows has no such
    // filter: with three matching artifacts, one of them saved earlier, two are updated and all
    // three are returned.
    auto marked = c.execute(
        "UPDATE conversation_artifacts SET status = 'saved', updated_at = ? WHERE kind = 'skill_suggest' AND "
        "cron_job_id = ? AND status <> 'saved'",
        updated_at, cron_job_id);
    if (!marked) return std::unexpected(std::move(marked.error()));
    return repository::list_rows<ConversationArtifactRow>(
        c, "conversation artifacts",
        "SELECT * FROM conversation_artifacts WHERE kind = 'skill_suggest' AND cron_job_id = ? ORDER BY "
        "created_at ASC, id ASC",
        cron_job_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<ConversationArtifactRow>> SqliteConversationRepository::list_pending_cron_cards(
    std::string user_id, std::optional<std::string> conversation_id) const {
  // Only fixed text is formatted into the SQL; the ids are always bound. The join limits results
  // to the user's own conversations, so another user's conversation_id gives an empty list. Past
  // 200 matches, the oldest 200 are returned.
  const std::string sql = fmt::format(
      "SELECT a.* FROM conversation_artifacts a INNER JOIN conversations c ON c.id = a.conversation_id WHERE "
      "c.user_id = ? AND a.kind = 'cron_trigger' AND a.status = 'pending'{} ORDER BY a.created_at ASC, a.id "
      "ASC "
      "LIMIT 200",
      conversation_id ? " AND a.conversation_id = ?" : "");
  auto work = [&](Connection& c) {
    // The number of bound values must follow the same condition as the SQL text: two placeholders
    // with a conversation_id, one without.
    return conversation_id
               ? repository::list_rows<ConversationArtifactRow>(c, "conversation artifacts", sql, user_id,
                                                                *conversation_id)
               : repository::list_rows<ConversationArtifactRow>(c, "conversation artifacts", sql, user_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteConversationRepository::count_pending_cron_cards_of_job(
    std::string cron_job_id) const {
  auto work = [&](Connection& c) -> Result<std::uint64_t> {
    // The job is matched through the conversation's extra JSON, not the artifact's cron_job_id
    // column. Either key spelling counts, hence the id bound twice. The json_valid test comes
    // first because json_extract raises an error on malformed JSON; invalid or null extra falls to
    // ELSE 0 and is not counted.
    auto n = c.query_scalar<std::int64_t>(
        "SELECT count(*) FROM conversation_artifacts a JOIN conversations c ON c.id = a.conversation_id "
        "WHERE a.kind = 'cron_trigger' AND a.status = 'pending' AND (CASE WHEN json_valid(c.extra) THEN "
        "json_extract(c.extra, '$.cronJobId') = ? OR json_extract(c.extra, '$.cron_job_id') = ? ELSE 0 END)",
        cron_job_id, cron_job_id);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint64_t>(n->value_or(0));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteConversationRepository::reopen_unfinished_cron_approvals(
    std::int64_t now) const {
  auto work = [&](Connection& c) -> Result<std::uint64_t> {
    // Picks saved cards whose payload asks for 'create' but carries no job id; a missing key and a
    // JSON null both extract as SQL NULL. The check reads the payload, not the cron_job_id column.
    // Reopened rows become pending, so an immediate second call does not match them again.
    auto changed = c.execute(
        "UPDATE conversation_artifacts SET status = 'pending', updated_at = ? WHERE kind = 'cron_trigger' "
        "AND "
        "status = 'saved' AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.confirmation') = "
        "'create' AND json_extract(payload, '$.cron_job_id') IS NULL ELSE 0 END)",
        now);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return static_cast<std::uint64_t>(*changed);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<MessageRow>> SqliteConversationRepository::list_legacy_cron_trigger_messages(
    std::string conversation_id) const {
  auto work = [&](Connection& c) {
    // Reads the messages table, not the artifacts table, so these rows are separate from what
    // list_artifacts returns.
    return repository::list_rows<MessageRow>(
        c, "messages",
        "SELECT * FROM messages WHERE conversation_id = ? AND type = 'cron_trigger' ORDER BY created_at ASC, "
        "id ASC",
        conversation_id);
  };
  co_return co_await db_.run(work);
}

// ---- assistant snapshots ----

DbAwaitable<std::optional<ConversationAssistantSnapshotRow>>
SqliteConversationRepository::get_assistant_snapshot(std::string conversation_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM conversation_assistant_snapshots WHERE conversation_id = ?",
                            &ConversationAssistantSnapshotRow::from_row, conversation_id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<ConversationAssistantSnapshotRow>>
SqliteConversationRepository::upsert_assistant_snapshot(AssistantSnapshotInput input) const {
  // Taken before the write is handed to db_.run, so time spent waiting there does not shift the
  // timestamp.
  const std::int64_t now = common::now_ms();
  auto write = [&](Connection& c) -> Result<void> {
    auto st = repository::upsert_snapshot_query(c, input, now);
    if (!st) return std::unexpected(std::move(st.error()));
    return repository::any_count(st->execute());
  };
  if (auto written = co_await db_.run(write); !written) co_return std::unexpected(std::move(written.error()));
  // Runs only after a successful write. Unlike upsert_artifact, a row that is gone by now comes
  // back as an empty optional, not an error.
  co_return co_await get_assistant_snapshot(input.conversation_id);
}

DbAwaitable<bool> SqliteConversationRepository::delete_assistant_snapshot(std::string conversation_id) const {
  auto work = [&](Connection& c) -> Result<bool> {
    auto deleted =
        c.execute("DELETE FROM conversation_assistant_snapshots WHERE conversation_id = ?", conversation_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // False means there was no snapshot to delete, which is not an error.
    return *deleted > 0;
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
