/*
 * Holds chat replies that await delivery in the `channel_outbox` table, in the order of their
 * `seq`. write_outbox stores or replaces rows and deletes the ones that are done, while the other
 * methods only read. A pass over the held replies can take the chats from held_chats and then page
 * through each with held_window. Giving both the same `until_seq` keeps rows with a higher number
 * out of that pass. last_outbox_seq tells the highest number known to the table, even after its
 * rows are gone.
 */
#include "mirbex/db/repository/sqlite_channel_outbox.hpp"

#include "mirbex/db/row_table.hpp"
#include "repository/row_insert.hpp"

namespace mirbex::db {

MIRBEX_ROW(OutboxRow, MIRBEX_COLUMN(seq), MIRBEX_COLUMN(plugin_id), MIRBEX_COLUMN(chat_id),
           MIRBEX_COLUMN(account_id), MIRBEX_COLUMN(message_id), MIRBEX_COLUMN(conversation_id),
           MIRBEX_COLUMN(turn_key), MIRBEX_COLUMN(user_id), MIRBEX_COLUMN(reply_to),
           MIRBEX_COLUMN(reply_context), MIRBEX_COLUMN(undelivered), MIRBEX_COLUMN(moved),
           MIRBEX_COLUMN(file), MIRBEX_COLUMN(image), MIRBEX_COLUMN(file_name), MIRBEX_COLUMN(caption),
           MIRBEX_COLUMN(held_at), MIRBEX_COLUMN(message));

DbAwaitable<std::vector<OutboxRow>> SqliteChannelOutboxRepository::held_replies() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT * FROM channel_outbox ORDER BY seq", &OutboxRow::from_row);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<OutboxChat>> SqliteChannelOutboxRepository::held_chats(std::int64_t until_seq) const {
  auto work = [until_seq](Connection& c) {
    // One row comes back per chat, ordered by the chat's oldest held reply, with the newest
    // non-empty context at or below the bound. Suppose chat A holds seq 3 (context "x") and 7
    // (context "y") and chat B holds seq 5: with until_seq 6 the result is A with "x", then B.
    // `?1` stands in both places, so the bound is passed once.
    return c.fetch_all(
        "SELECT o.plugin_id, o.account_id, o.chat_id, "
        "(SELECT i.reply_context FROM channel_outbox i WHERE i.plugin_id = o.plugin_id AND "
        "i.account_id = o.account_id AND i.chat_id = o.chat_id AND i.seq <= ?1 AND i.reply_context <> '' "
        "ORDER BY i.seq DESC LIMIT 1) AS reply_context "
        "FROM channel_outbox o WHERE o.seq <= ?1 GROUP BY o.plugin_id, o.account_id, o.chat_id ORDER BY "
        "MIN(o.seq)",
        [](const Row& row) -> std::expected<OutboxChat, DbError> {
          OutboxChat chat;
          auto plugin_id = row.get<std::string>("plugin_id");
          if (!plugin_id) return std::unexpected(std::move(plugin_id.error()));
          auto account_id = row.get<std::string>("account_id");
          if (!account_id) return std::unexpected(std::move(account_id.error()));
          auto chat_id = row.get<std::string>("chat_id");
          if (!chat_id) return std::unexpected(std::move(chat_id.error()));
          // The subquery yields NULL when no row of the chat up to the bound has a context, so the
          // column is read as optional and becomes an empty string.
          auto context = row.get<std::optional<std::string>>("reply_context");
          if (!context) return std::unexpected(std::move(context.error()));
          return OutboxChat{std::move(*plugin_id), std::move(*account_id), std::move(*chat_id),
                            context->value_or(std::string())};
        },
        until_seq);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<OutboxRow>> SqliteChannelOutboxRepository::held_window(OutboxChat chat,
                                                                               std::int64_t after_seq,
                                                                               std::int64_t until_seq,
                                                                               std::uint32_t limit) const {
  // `chat` can be captured by reference because the parameter lives in the coroutine frame, which
  // outlasts the awaited work.
  auto work = [&chat, after_seq, until_seq, limit](Connection& c) {
    // The lower bound is exclusive and the upper one inclusive, so the last seq of one window is
    // the `after_seq` of the next. With rows 3, 5, 8 and 9, after_seq 3 and until_seq 8 give 5 and
    // 8.
    return c.fetch_all(
        "SELECT * FROM channel_outbox WHERE plugin_id = ? AND account_id = ? AND chat_id = ? AND seq > ? AND "
        "seq <= ? ORDER BY seq LIMIT ?",
        &OutboxRow::from_row, chat.plugin_id, chat.account_id, chat.chat_id, after_seq, until_seq,
        static_cast<std::int64_t>(limit));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::vector<std::string>> SqliteChannelOutboxRepository::held_files() const {
  auto work = [](Connection& c) {
    return c.fetch_all("SELECT file FROM channel_outbox WHERE file <> ''",
                       [](const Row& row) { return row.get<std::string>("file"); });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::int64_t> SqliteChannelOutboxRepository::last_outbox_seq() const {
  auto work = [](Connection& c) -> std::expected<std::int64_t, DbError> {
    // The table's own counter outlives the rows it numbered.
    auto counted =
        c.query_scalar<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'channel_outbox'");
    if (!counted) return std::unexpected(std::move(counted.error()));
    // The rows are read as well because the counter has no entry until the first numbered insert.
    // The larger value wins: counter 12 with rows up to 9 gives 12, and an empty table without a
    // counter gives 0.
    auto held = c.query_scalar<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM channel_outbox");
    if (!held) return std::unexpected(std::move(held.error()));
    return std::max(counted->value_or(0), held->value_or(0));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteChannelOutboxRepository::write_outbox(std::vector<OutboxRow> rows,
                                                              std::vector<std::int64_t> gone) const {
  if (rows.empty() && gone.empty()) co_return std::expected<void, DbError>{};
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    // A row whose seq is already stored replaces the held one instead of failing on the conflict.
    static const std::string replace = repository::replace_on_conflict<OutboxRow>("seq");
    for (const auto& row : rows) {
      auto written = repository::insert_row(c, "channel_outbox", row, replace);
      if (!written) return std::unexpected(std::move(written.error()));
    }
    // Deletions follow the writes, so a seq present in both lists ends up deleted. The number of
    // deleted rows is not checked, so a seq that is already gone is no error.
    for (const std::int64_t seq : gone) {
      auto deleted = c.execute("DELETE FROM channel_outbox WHERE seq = ?", seq);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
    }
    return {};
  };
  // Cross-offs alone (the rows of delivered replies deleted) are in the log
  // at once, so a crash of the process keeps them, but their commit does not
  // wait for the disk: the outbox writes them within a short gather of the
  // delivery, far more often than it keeps anything, and one the disk lost
  // (a power cut before the next commit that syncs) only sends its reply
  // once more.
  if (rows.empty()) co_return co_await db_.transaction(work, TransactionMode::Redoable);
  co_return co_await db_.grouped(work);
}

}  // namespace mirbex::db
