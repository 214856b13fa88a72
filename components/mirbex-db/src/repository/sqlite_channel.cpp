/*
 * Stores the state of the chat channels in SQLite: plugins, authorised users, their sessions,
 * incoming messages, platform cursors and pairing codes. The methods put their SQL into a lambda
 * over a connection and hand it to `db_`, through `run` or, on the paths taken for chat messages,
 * mostly through `grouped`. An incoming message is kept by `keep_intake`, marked while it is being
 * sent, crossed off when done and pruned later, and its row doubles as the memory that recognises
 * repeats. Changes addressed to one id or code mostly report "not found" when no row changed,
 * while bulk deletes accept zero rows.
 */
#include "mirbex/db/repository/sqlite_channel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mirbex/common/timestamp.hpp"
#include "repository/outcome.hpp"
#include "repository/partial_update.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {
namespace {

using repository::any_count;
using repository::changed_count;
using repository::insert_row;
using repository::PartialUpdate;
using repository::require_changed;

// The lambda keeps a reference to `id`, so the string must outlive it. The callers pass their own
// coroutine parameter, which does. The text is put together only when the lambda is called; the
// three helpers below work the same way.
auto plugin_not_found(const std::string& id) {
  return [&id] { return fmt::format("Plugin '{}' not found", id); };
}

auto chat_user_not_found(const std::string& id) {
  return [&id] { return fmt::format("User '{}' not found", id); };
}

auto session_not_found(const std::string& id) {
  return [&id] { return fmt::format("Session '{}' not found", id); };
}

auto pairing_not_found(const std::string& code) {
  return [&code] { return fmt::format("Pairing code '{}' not found", code); };
}

// An insert whose unique violation is the conflict `text()`.
template <class RowT, class Text>
std::expected<void, DbError> insert_unique(Connection& c, std::string_view table, const RowT& row,
                                           Text text) {
  auto inserted = insert_row(c, table, row);
  if (!inserted) {
    // Only a unique violation becomes a conflict with the caller's text. Any other failure, such
    // as a violated NOT NULL, keeps its original error, so that it is not mistaken for a
    // duplicate.
    if (is_unique_violation(inserted.error())) return std::unexpected(DbError::conflict(text()));
    return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

}  // namespace

// Recognises the violation by SQLite's own message text, which also covers a clash on a text
// primary key. An error that does not come from SQL has no `sql_error` and gives false.
bool is_unique_violation(const DbError& error) {
  const SqlError* sql = error.sql_error();
  return sql != nullptr && sql->code != 0 &&
         sql->message.find("UNIQUE constraint failed") != std::string::npos;
}

// ---- plugins ----

DbAwaitable<std::vector<ChannelPluginRow>> SqliteChannelRepository::get_all_plugins() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM assistant_plugins ORDER BY created_at ASC",
                       &ChannelPluginRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<ChannelPluginRow>> SqliteChannelRepository::get_plugin(std::string id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_plugins WHERE id = ?", &ChannelPluginRow::from_row, id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::upsert_plugin(ChannelPluginRow plugin) const {
  auto work = [&](Connection& c) {
    // `created_at` is left out of the conflict clause on purpose of order: `get_all_plugins` sorts
    // by it, so a plugin that is saved again keeps its place in the list. A new column has to be
    // named in the clause, or updates will not reach it.
    return any_count(insert_row(
        c, "assistant_plugins", plugin,
        "ON CONFLICT(id) DO UPDATE SET type = excluded.type, name = excluded.name, enabled = "
        "excluded.enabled, "
        "config = excluded.config, status = excluded.status, last_connected = excluded.last_connected, "
        "updated_at = excluded.updated_at"));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::update_plugin_status(std::string id,
                                                                PluginStatusUpdate changes) const {
  // Collects only the columns that were given, so that a status change does not overwrite an
  // `enabled` flag the caller said nothing about.
  PartialUpdate update;
  update.set_if("status", changes.status);
  update.set_if("last_connected", changes.last_connected);
  update.set_if("enabled", changes.enabled);
  // With nothing to set there is no statement to run. The call succeeds without looking at the
  // database, so an unknown id is not reported in this case and `updated_at` does not move.
  if (update.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // Zero changed rows means that no plugin has this id, and `require_changed` turns that into
    // the "not found" error.
    return require_changed(update.execute(c, "assistant_plugins", "updated_at", now, "id", id),
                           plugin_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::delete_plugin(std::string id) const {
  auto work = [&](Connection& c) {
    return require_changed(c.execute("DELETE FROM assistant_plugins WHERE id = ?", id), plugin_not_found(id));
  };
  co_return co_await db_.run(work);
}

// ---- authorised users ----

DbAwaitable<std::vector<AssistantUserRow>> SqliteChannelRepository::get_all_users() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM assistant_users ORDER BY authorized_at DESC",
                       &AssistantUserRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantUserRow>> SqliteChannelRepository::get_user(std::string id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_users WHERE id = ?", &AssistantUserRow::from_row, id);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantUserRow>> SqliteChannelRepository::get_user_by_platform(
    std::string platform_user_id, std::string platform_type) const {
  // The id a platform gives a user is meaningful only together with the platform, so both have to
  // match. The `id` of the row found is a different one, and that is what sessions refer to.
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_users WHERE platform_user_id = ? AND platform_type = ?",
                            &AssistantUserRow::from_row, platform_user_id, platform_type);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::create_user(AssistantUserRow user) const {
  auto work = [&](Connection& c) {
    return insert_unique(c, "assistant_users", user, [&user] {
      return fmt::format("User '{}' on platform '{}' already exists", user.platform_user_id,
                         user.platform_type);
    });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::update_user_last_active(std::string id, std::int64_t at_ms) const {
  // The time comes from the caller, not from the clock here, so it can be the time of the message
  // itself.
  auto work = [&](Connection& c) {
    return require_changed(c.execute("UPDATE assistant_users SET last_active = ? WHERE id = ?", at_ms, id),
                           chat_user_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::delete_user(std::string id) const {
  auto work = [&](Connection& c) {
    return require_changed(c.execute("DELETE FROM assistant_users WHERE id = ?", id),
                           chat_user_not_found(id));
  };
  co_return co_await db_.run(work);
}

// ---- sessions ----

DbAwaitable<std::vector<AssistantSessionRow>> SqliteChannelRepository::get_all_sessions() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM assistant_sessions ORDER BY last_activity DESC",
                       &AssistantSessionRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<AssistantSessionRow>> SqliteChannelRepository::get_session(std::string id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_sessions WHERE id = ?", &AssistantSessionRow::from_row,
                            id);
  };
  co_return co_await db_.run(work);
}

// Returns the session of this user in this chat, or stores `new_session` and returns that. When a
// session exists, everything in `new_session` is ignored, its id included, so callers must go on
// with the returned row and not with the one they passed.
DbAwaitable<AssistantSessionRow> SqliteChannelRepository::get_or_create_session(
    std::string user_id, std::string chat_id, AssistantSessionRow new_session) const {
  const std::int64_t now = common::now_ms();
  // One of every chat message: grouped, so that the messages of many chats
  // that come at once share a commit rather than queue for one each.
  auto work = [&](Connection& c) -> std::expected<AssistantSessionRow, DbError> {
    auto found = c.fetch_optional("SELECT * FROM assistant_sessions WHERE user_id = ? AND chat_id = ?",
                                  &AssistantSessionRow::from_row, user_id, chat_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The returned copy gets the same `last_activity` as the table, so the caller sees the row as
    // it is after the update without a second read.
    if (*found) {
      AssistantSessionRow session = std::move(**found);
      session.last_activity = now;
      auto touched =
          c.execute("UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", now, session.id);
      if (!touched) return std::unexpected(std::move(touched.error()));
      return session;
    }
    // The new row is stored as it was passed, with its own `last_activity`; `now` is used only for
    // a session that already existed.
    auto inserted = insert_row(c, "assistant_sessions", new_session);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return new_session;
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<void> SqliteChannelRepository::update_session_activity(std::string id, std::int64_t at_ms) const {
  auto work = [&](Connection& c) {
    return require_changed(
        c.execute("UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", at_ms, id),
        session_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::update_session_conversation(std::string id,
                                                                       std::string conversation_id) const {
  const std::int64_t now = common::now_ms();
  // Once per chat's first turn: grouped as the look-up above.
  auto work = [&](Connection& c) {
    // Assigning a conversation counts as activity, so the session also moves to the front of
    // `get_all_sessions`. `update_session_agent_type` does the same.
    return require_changed(
        c.execute("UPDATE assistant_sessions SET conversation_id = ?, last_activity = ? WHERE id = ?",
                  conversation_id, now, id),
        session_not_found(id));
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<void> SqliteChannelRepository::update_session_agent_type(std::string id,
                                                                     std::string agent_type) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return require_changed(
        c.execute("UPDATE assistant_sessions SET agent_type = ?, last_activity = ? WHERE id = ?", agent_type,
                  now, id),
        session_not_found(id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::delete_sessions_by_user(std::string user_id) const {
  auto work = [&](Connection& c) {
    // A user without sessions is a normal case here, so zero deleted rows is a success, unlike in
    // `delete_user`.
    return any_count(c.execute("DELETE FROM assistant_sessions WHERE user_id = ?", user_id));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::delete_session_by_user_chat(std::string user_id,
                                                                       std::string chat_id) const {
  auto work = [&](Connection& c) {
    return any_count(
        c.execute("DELETE FROM assistant_sessions WHERE user_id = ? AND chat_id = ?", user_id, chat_id));
  };
  co_return co_await db_.run(work);
}

namespace {

// The session of the user's chat with its `last_activity` set to `now`, or
// none.
std::expected<std::optional<AssistantSessionRow>, DbError> touch_chat_session(Connection& c,
                                                                              const std::string& user_id,
                                                                              const std::string& chat_id,
                                                                              std::int64_t now) {
  auto found = c.fetch_optional("SELECT * FROM assistant_sessions WHERE user_id = ? AND chat_id = ?",
                                &AssistantSessionRow::from_row, user_id, chat_id);
  // Passes on both a failed look-up and an empty one. Past this line there is a row, so the code
  // below may dereference twice.
  if (!found || !*found) return found;
  (*found)->last_activity = now;
  // The copy in `found` was given the new time first, and the table follows. If the update fails
  // the error is returned, and the changed copy is dropped with it.
  auto touched = c.execute("UPDATE assistant_sessions SET last_activity = ? WHERE id = ?", now, (*found)->id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return found;
}

}  // namespace

// Like `get_or_create_session`, but it creates nothing: an empty result tells the caller that this
// chat has no session yet.
DbAwaitable<std::optional<AssistantSessionRow>> SqliteChannelRepository::touch_session_of_chat(
    std::string user_id, std::string chat_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) { return touch_chat_session(c, user_id, chat_id, now); };
  co_return co_await db_.grouped(work);
}

// Finds the user and the session in one piece of work, so a chat message needs one trip to the
// database instead of two. Three outcomes are possible: no user, a user without a session in this
// chat, or both.
DbAwaitable<ChatOfUser> SqliteChannelRepository::touch_chat_of_platform_user(std::string platform_user_id,
                                                                             std::string platform_type,
                                                                             std::string chat_id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<ChatOfUser, DbError> {
    ChatOfUser out;
    auto user =
        c.fetch_optional("SELECT * FROM assistant_users WHERE platform_user_id = ? AND platform_type = ?",
                         &AssistantUserRow::from_row, platform_user_id, platform_type);
    if (!user) return std::unexpected(std::move(user.error()));
    out.user = std::move(*user);
    // Without an authorised user there can be no session to look for, so both members stay empty
    // and nothing is written.
    if (!out.user) return out;
    // Sessions are stored under the id of the user's row, not under the id the platform uses, so
    // the user has to be read first.
    auto session = touch_chat_session(c, out.user->id, chat_id, now);
    if (!session) return std::unexpected(std::move(session.error()));
    out.session = std::move(*session);
    return out;
  };
  co_return co_await db_.grouped(work);
}

// ---- intake ----

DbAwaitable<std::vector<std::optional<std::int64_t>>> SqliteChannelRepository::keep_intake(
    std::vector<IntakeKeep> items, std::int64_t at_ms, std::int64_t seen_since_ms) const {
  // Handles one message. Without a `message_id` there is nothing to recognise a repeat by, so such
  // a message is stored every time.
  auto keep_one = [&](Connection& c,
                      const IntakeKeep& item) -> std::expected<std::optional<std::int64_t>, DbError> {
    if (item.message_id) {
      // 1: seen lately, or still waiting; 0: an aged row that goes.
      auto seen = c.query_scalar<std::int64_t>(
          "SELECT (done_at IS NULL OR received_at > ?) AS fresh FROM channel_intake "
          "WHERE platform = ? AND chat_id = ? AND message_id = ?",
          seen_since_ms, item.platform, item.chat_id, *item.message_id);
      if (!seen) return std::unexpected(std::move(seen.error()));
      // The empty inner optional is a success that says "already known", not an error. It has to
      // be told apart from the case below, where a row was found but is too old to count.
      if (*seen && **seen != 0) return std::optional<std::int64_t>{};
      if (*seen) {
        // The aged row makes room for the new one, so that the message is again represented by a
        // single row. The new row gets the new payload and receive time.
        auto dropped =
            c.execute("DELETE FROM channel_intake WHERE platform = ? AND chat_id = ? AND message_id = ?",
                      item.platform, item.chat_id, *item.message_id);
        if (!dropped) return std::unexpected(std::move(dropped.error()));
      }
    }
    auto inserted = c.execute(
        "INSERT INTO channel_intake (platform, chat_id, message_id, payload, received_at) VALUES (?, ?, ?, "
        "?, ?)",
        item.platform, item.chat_id, item.message_id, item.payload, at_ms);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Valid only directly after the insert and on the same connection, since the next insert
    // overwrites it. That is why it is read here and not after the whole batch.
    return std::optional<std::int64_t>(c.last_insert_rowid());
  };
  auto work = [&](Connection& c) -> std::expected<std::vector<std::optional<std::int64_t>>, DbError> {
    std::vector<std::optional<std::int64_t>> out;
    out.reserve(items.size());
    // Items are handled in order, so the result at index i belongs to the item at index i. The
    // look-up for a later item sees the rows inserted for earlier ones. The first error ends the
    // batch.
    for (const auto& item : items) {
      auto kept = keep_one(c, item);
      if (!kept) return std::unexpected(std::move(kept.error()));
      out.push_back(*kept);
    }
    return out;
  };
  co_return co_await db_.grouped(work);
}

namespace {

// Reads the columns by name, so each query that uses it has to select all six. All values are read
// before the entry is filled, and the first column that cannot be read gives up the row with its
// error.
std::expected<IntakeEntry, DbError> intake_entry_of(const Row& row) {
  IntakeEntry entry;
  auto seq = row.get<std::int64_t>("seq");
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto platform = row.get<std::string>("platform");
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto payload = row.get<std::string>("payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto sending_at = row.get<std::optional<std::int64_t>>("sending_at");
  if (!sending_at) return std::unexpected(std::move(sending_at.error()));
  auto session_id = row.get<std::optional<std::string>>("session_id");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto stored_key = row.get<std::optional<std::string>>("stored_key");
  if (!stored_key) return std::unexpected(std::move(stored_key.error()));
  entry.seq = *seq;
  entry.stored_key = std::move(*stored_key);
  entry.platform = std::move(*platform);
  entry.payload = std::move(*payload);
  entry.sending_at = *sending_at;
  entry.session_id = std::move(*session_id);
  return entry;
}

}  // namespace

// Pages through the messages not yet done, oldest first. `after_seq` itself is excluded, so the
// last `seq` of one page is the start of the next: with 3, 5 and 8 waiting, `after_seq` 3 and
// `limit` 1 return 5.
DbAwaitable<std::vector<IntakeEntry>> SqliteChannelRepository::waiting_intake(std::int64_t after_seq,
                                                                              std::uint32_t limit) const {
  auto work = [after_seq, limit](Connection& c) {
    return c.fetch_all(
        "SELECT seq, platform, payload, sending_at, session_id, stored_key FROM channel_intake "
        "WHERE done_at IS NULL AND seq > ? ORDER BY seq LIMIT ?",
        &intake_entry_of, after_seq, static_cast<std::int64_t>(limit));
  };
  co_return co_await db_.run(work);
}

// Covers the range after `after_seq` up to and including `until_seq`, so adjoining ranges neither
// overlap nor leave a gap. The payload is not selected, which keeps the rows small when only the
// chats are of interest.
DbAwaitable<std::vector<IntakeChatKey>> SqliteChannelRepository::waiting_intake_chats(
    std::int64_t after_seq, std::int64_t until_seq) const {
  auto work = [after_seq, until_seq](Connection& c) {
    return c.fetch_all(
        "SELECT seq, platform, chat_id FROM channel_intake WHERE done_at IS NULL AND seq > ? AND seq <= ? "
        "ORDER BY seq",
        [](const Row& row) -> std::expected<IntakeChatKey, DbError> {
          auto seq = row.get<std::int64_t>("seq");
          if (!seq) return std::unexpected(std::move(seq.error()));
          auto platform = row.get<std::string>("platform");
          if (!platform) return std::unexpected(std::move(platform.error()));
          auto chat_id = row.get<std::string>("chat_id");
          if (!chat_id) return std::unexpected(std::move(chat_id.error()));
          return IntakeChatKey{*seq, std::move(*platform), std::move(*chat_id)};
        },
        after_seq, until_seq);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<IntakeEntry>> SqliteChannelRepository::waiting_intake_rows(
    std::vector<std::int64_t> seqs) const {
  // Sorting the coroutine's own copy gives the result in the order of arrival, whatever order the
  // caller used. A `seq` that is listed twice is also returned twice.
  std::ranges::sort(seqs);
  auto work = [&seqs](Connection& c) -> std::expected<std::vector<IntakeEntry>, DbError> {
    std::vector<IntakeEntry> out;
    out.reserve(seqs.size());
    for (const std::int64_t seq : seqs) {
      auto found = c.fetch_optional(
          "SELECT seq, platform, payload, sending_at, session_id, stored_key FROM channel_intake "
          "WHERE seq = ? AND done_at IS NULL",
          &intake_entry_of, seq);
      if (!found) return std::unexpected(std::move(found.error()));
      // A row that is gone or already done is skipped without an error. The result can therefore
      // be shorter than `seqs`, and callers have to match entries by `seq`, not by position.
      if (*found) out.push_back(std::move(**found));
    }
    return out;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::int64_t> SqliteChannelRepository::last_intake_seq() const {
  auto work = [](Connection& c) -> std::expected<std::int64_t, DbError> {
    // An aggregate without GROUP BY returns one row even for an empty table, and COALESCE turns
    // its null into 0. Finished rows count too, so this is the highest `seq` stored, not the
    // highest one waiting.
    auto last = c.fetch_optional("SELECT COALESCE(MAX(seq), 0) AS seq FROM channel_intake",
                                 [](const Row& row) { return row.get<std::int64_t>("seq"); });
    if (!last) return std::unexpected(std::move(last.error()));
    return last->value_or(0);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<std::int64_t>> SqliteChannelRepository::intake_carried_by(
    std::string stored_key) const {
  auto work = [&](Connection& c) {
    // Several messages can be sent as one, and they then share a `stored_key`. This finds those
    // that are still open under it, so that they can be crossed off together.
    return c.fetch_all(
        "SELECT seq FROM channel_intake WHERE stored_key = ? AND done_at IS NULL ORDER BY seq",
        [](const Row& row) { return row.get<std::int64_t>("seq"); }, stored_key);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::cross_off_intake(std::vector<std::int64_t> seqs,
                                                            std::int64_t at_ms) const {
  // Nothing to cross off, so no work is queued with the database.
  if (seqs.empty()) co_return std::expected<void, DbError>{};
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    for (const std::int64_t seq : seqs) {
      // The row stays, without its payload, so that `keep_intake` can still recognise a repeat of
      // the message until it is pruned. The test on `done_at` keeps the time of the first crossing
      // off when a `seq` is given again, and a row that is already done or gone is passed over.
      auto done =
          c.execute("UPDATE channel_intake SET done_at = ?, payload = '' WHERE seq = ? AND done_at IS NULL",
                    at_ms, seq);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
  };
  co_return co_await db_.grouped(work);
}

// Records for which session and under which key the messages are being sent. They still count as
// waiting, so after an interruption `waiting_intake` returns them with these marks, and the caller
// can see that sending had begun.
DbAwaitable<void> SqliteChannelRepository::mark_intake_sending(std::vector<std::int64_t> seqs,
                                                               std::string session_id, std::string stored_key,
                                                               std::int64_t at_ms) const {
  if (seqs.empty()) co_return std::expected<void, DbError>{};
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    for (const std::int64_t seq : seqs) {
      // Marking again overwrites the earlier marks, so the last attempt is the one on record. A
      // message that is done is left alone.
      auto marked = c.execute(
          "UPDATE channel_intake SET sending_at = ?, session_id = ?, stored_key = ? WHERE seq = ? AND "
          "done_at IS "
          "NULL",
          at_ms, session_id, stored_key, seq);
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
    return {};
  };
  co_return co_await db_.grouped(work);
}

// Deletes finished rows by the time they were received, not the time they were finished. Waiting
// rows stay whatever their age. A limit later than the `seen_since_ms` given to `keep_intake`
// would remove rows that are still needed to recognise repeats.
DbAwaitable<std::uint64_t> SqliteChannelRepository::prune_intake(std::int64_t before_ms) const {
  auto work = [&](Connection& c) {
    return changed_count(
        c.execute("DELETE FROM channel_intake WHERE done_at IS NOT NULL AND received_at < ?", before_ms));
  };
  co_return co_await db_.run(work);
}

// ---- platform cursors ----

namespace {

// The row a read for `account` finds: its own, or else the one kept before
// accounts were recorded (the empty account).
constexpr std::string_view kCursorRowOf =
    "FROM channel_platform_cursors WHERE plugin_id = ?1 AND (account = ?2 OR account = '') "
    "ORDER BY account = '' LIMIT 1";

}  // namespace

DbAwaitable<std::optional<std::string>> SqliteChannelRepository::get_platform_cursor(
    std::string plugin_id, std::string account) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        fmt::format("SELECT cursor {}", kCursorRowOf),
        [](const Row& row) { return row.get<std::string>("cursor"); }, plugin_id, account);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::set_platform_cursor(std::string plugin_id, std::string account,
                                                               std::string cursor, std::int64_t at_ms) const {
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    // Written before the older row is removed, so that a failure here leaves the older position in
    // place and the reading point is not lost.
    auto written = any_count(c.execute(
        "INSERT INTO channel_platform_cursors (plugin_id, account, cursor, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(plugin_id, account) DO UPDATE SET cursor = excluded.cursor, "
        "updated_at = excluded.updated_at",
        plugin_id, account, cursor, at_ms));
    // Stops on an error, and also when no account was given: in that case the delete below would
    // hit the very row that was just written.
    if (!written || account.empty()) return written;
    // The position kept before accounts were recorded was this account's.
    return any_count(
        c.execute("DELETE FROM channel_platform_cursors WHERE plugin_id = ? AND account = ''", plugin_id));
  };
  co_return co_await db_.grouped(work);
}

// Moves the row to another plugin id instead of deleting it, so the position is kept but reads
// under `plugin_id` no longer find it. It picks the row with the same fragment as
// `get_platform_cursor`, so what is set aside is what a read would have returned.
DbAwaitable<void> SqliteChannelRepository::set_aside_platform_cursor(std::string plugin_id,
                                                                     std::string account,
                                                                     std::string aside_id) const {
  auto work = [&](Connection& c) {
    // The row is chosen in a subquery because a plain SQLite UPDATE takes no ORDER BY or LIMIT.
    // When there is none, the subquery is null, nothing changes, and the call still succeeds.
    return any_count(c.execute(
        fmt::format("UPDATE channel_platform_cursors SET plugin_id = ?3 WHERE rowid = (SELECT rowid {})",
                    kCursorRowOf),
        plugin_id, account, aside_id));
  };
  co_return co_await db_.run(work);
}

// ---- pairing codes ----

DbAwaitable<void> SqliteChannelRepository::create_pairing(PairingCodeRow pairing) const {
  auto work = [&](Connection& c) {
    // A code that is already stored gives a conflict, whatever its status, so the caller can draw
    // another code and try again.
    return insert_unique(c, "assistant_pairing_codes", pairing, [&pairing] {
      return fmt::format("Pairing code '{}' already exists", pairing.code);
    });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<PairingCodeRow>> SqliteChannelRepository::get_pending_pairings() const {
  auto work = [](Connection& c) {
    // Goes by the status alone and not by `expires_at`. A code that has run out is still listed
    // until `cleanup_expired_pairings` has changed its status.
    return c.fetch_all(
        "SELECT * FROM assistant_pairing_codes WHERE status = 'pending' ORDER BY requested_at DESC",
        &PairingCodeRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<PairingCodeRow>> SqliteChannelRepository::get_pairing_by_code(
    std::string code) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional("SELECT * FROM assistant_pairing_codes WHERE code = ?", &PairingCodeRow::from_row,
                            code);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelRepository::update_pairing_status(std::string code, std::string status) const {
  auto work = [&](Connection& c) {
    // Sets whatever status is passed, without looking at the present one; whether the step makes
    // sense is for the caller to decide. An unknown code is an error.
    return require_changed(
        c.execute("UPDATE assistant_pairing_codes SET status = ? WHERE code = ?", status, code),
        pairing_not_found(code));
  };
  co_return co_await db_.run(work);
}

// Changes the status and keeps the rows, so an expired code can still be looked up. A code whose
// `expires_at` equals `now_ms` counts as expired. Codes with another status are not touched, so a
// second run with the same time returns 0.
DbAwaitable<std::uint64_t> SqliteChannelRepository::cleanup_expired_pairings(std::int64_t now_ms) const {
  auto work = [&](Connection& c) {
    return changed_count(c.execute(
        "UPDATE assistant_pairing_codes SET status = 'expired' WHERE status = 'pending' AND expires_at <= ?",
        now_ms));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::uint64_t> SqliteChannelRepository::delete_pairings_expired_before(
    std::int64_t cutoff_ms) const {
  auto work = [&](Connection& c) {
    // Deletes by expiry alone, whatever the status, so settled codes go as well as expired ones. A
    // cutoff well before the present leaves recently expired codes in place for a while.
    return changed_count(c.execute("DELETE FROM assistant_pairing_codes WHERE expires_at <= ?", cutoff_ms));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
