// Messages, the message search and the views of paired devices.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/row_table.hpp"
#include "repository/bind_value.hpp"
#include "repository/conversation_statements.hpp"
#include "repository/outcome.hpp"
#include "repository/row_list.hpp"

namespace mirbex::db {

MIRBEX_QUERY_ROW(MessageSearchRow, MIRBEX_COLUMN(message_id), MIRBEX_COLUMN(type), MIRBEX_COLUMN(content),
                 MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(conversation_name),
                 MIRBEX_COLUMN(conversation_type), MIRBEX_COLUMN(conversation_extra),
                 MIRBEX_COLUMN(conversation_model), MIRBEX_COLUMN(conversation_status),
                 MIRBEX_COLUMN(conversation_source), MIRBEX_COLUMN(conversation_channel_chat_id),
                 MIRBEX_COLUMN(conversation_pinned), MIRBEX_COLUMN(conversation_pinned_at),
                 MIRBEX_COLUMN(conversation_created_at), MIRBEX_COLUMN(conversation_updated_at));

namespace {

using repository::Fragments;
using repository::require_changed;

template <class T>
using Result = std::expected<T, DbError>;

constexpr std::uint32_t kDefaultMessagePage = 50;
constexpr std::uint32_t kDefaultSearchPage = 20;
// SQLite refuses LIKE patterns of this many bytes or more (its default limit).
constexpr std::size_t kLikePatternLimit = 50'000;

// The whitespace trimmed from a conversation's "teamId": the 25 characters of
// Unicode White_Space.
constexpr std::string_view kWhiteSpace =
    "\t\n\v\f\r "
    "\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    "\u202F\u205F\u3000";

// The condition of the page index (migration 43) as it is written there: the
// planner uses that index only for a statement with this very term. A
// conversation's rows go by time, and rows of one time in the order they
// were written (rowid), which is the order of that index's entries.
constexpr std::string_view kOrdinaryMessages = "type NOT IN ('cron_trigger', 'skill_suggest')";

// Runs a bound statement that returns the column "id" to its end, adding
// every id returned to `out`.
Result<void> collect_returned_ids(Statement& st, std::unordered_set<std::string>& out) {
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto id = st.row().get<std::string>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(std::move(*id));
  }
}

// The agent's text, thinking and tool-call rows left "work" or "pending" in
// conversations that still exist, oldest first, in one statement; the caller
// parts them by kind. A start runs it before serving: it reads the index of
// exactly these rows (its condition written as the index's, term by term),
// never the messages at large, so its cost does not grow with the history.
// The index is named, because the planner would otherwise step through every
// text message by their type.
DbAwaitable<std::vector<MessageRow>> list_open_agent_rows(const Database& db) {
  auto work = [](Connection& c) {
    return repository::list_rows<MessageRow>(
        c, "messages",
        "SELECT m.* FROM messages m INDEXED BY idx_messages_open_agent_rows INNER JOIN conversations c ON "
        "c.id = m.conversation_id WHERE m.position = 'left' AND (m.status = 'work' OR m.status = 'pending') "
        "AND (m.type = 'text' OR m.type = 'thinking' OR m.type = 'tool_call') ORDER BY m.created_at ASC");
  };
  co_return co_await db.run(work);
}

// The rows of one page: 0 asks for the default, and no page is larger than
// kMaxMessagePageSize, so a page never loads an unbounded list.
std::uint32_t page_size_of(std::uint32_t requested, std::uint32_t fallback) {
  if (requested == 0) return fallback;
  return std::min(requested, kMaxMessagePageSize);
}

// (page - 1) * size, page 0 counting as 1, saturated.
std::int64_t offset_of(std::uint32_t page, std::uint32_t size) {
  const std::uint64_t skipped = page <= 1 ? 0 : static_cast<std::uint64_t>(page - 1) * size;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(skipped, std::numeric_limits<std::int64_t>::max()));
}

// Limit + 1 rows, saturating at the largest unsigned 32-bit value.
std::int64_t fetch_limit(std::uint32_t limit) {
  return limit == std::numeric_limits<std::uint32_t>::max() ? std::int64_t{limit} : std::int64_t{limit} + 1;
}

// Runs a bound statement and maps every row.
template <class T>
Result<std::vector<T>> collect(Statement& st) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto row = T::from_row(st.row());
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
}

Result<std::int64_t> count_of(Connection& c, std::string_view sql, const auto&... args) {
  auto n = c.query_scalar<std::int64_t>(sql, args...);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0);
}

// The search pattern: the query between two "%", its own "%" and "_" kept as
// LIKE's wildcards.
std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  out.append(text);
  out.push_back('%');
  return out;
}

// A page of at most `size` items out of `size` + 1 rows fetched; more rows
// follow when the statement gave more than `size` rows, read or not.
template <class T>
common::PaginatedResult<T> page_of(repository::ReadableRows<T> rows, std::int64_t total, std::uint32_t size) {
  common::PaginatedResult<T> page;
  page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  page.has_more = rows.rows > size;
  page.items = std::move(rows.items);
  return page;
}

// The readable rows among the first `keep` of a bound statement's result.
template <class T, class... A>
Result<repository::ReadableRows<T>> page_rows(Connection& c, std::string_view list, std::string_view sql,
                                              std::size_t keep, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
  return repository::readable_rows<T>(*st, list, keep);
}

}  // namespace

namespace repository {

const std::string kRemoteVisibleCondition =
    "c.user_id = ? AND (c.source IS NULL OR c.source = ?) AND c.type IN (?, ?) AND (CASE WHEN "
    "json_valid(c.extra, 1) THEN json_type(c.extra) = 'object' AND trim(CASE WHEN json_type(c.extra, "
    "'$.teamId') "
    "= 'text' THEN json_extract(c.extra, '$.teamId') ELSE '' END, ?) = '' ELSE 0 END)";

std::expected<int, DbError> remote_visible_query(Statement& st, std::string_view user_id) {
  if (auto b = st.bind_all(user_id, "mirbex", "acp", "mirbex", kWhiteSpace); !b)
    return std::unexpected(std::move(b.error()));
  return 6;
}

std::string_view remote_type_placeholders() { return "?, ?, ?, ?, ?"; }

std::expected<int, DbError> bind_remote_types(Statement& st, int first) {
  for (std::string_view type : {"text", "tool_call", "acp_tool_call", "tool_group", "tips"}) {
    if (auto b = st.bind(first++, type); !b) return std::unexpected(std::move(b.error()));
  }
  return first;
}

std::expected<void, DbError> update_message_row(Connection& conn, const std::string& message_id,
                                                const MessageRowUpdate& update) {
  Fragments set;
  if (update.content) set.add("content = ?", *update.content);
  if (!update.status.is_missing()) {
    std::optional<std::string> status;
    if (update.status.has_value()) status = std::string(common::record::to_string(update.status.value()));
    set.add("status = ?", status);
  }
  if (update.hidden) set.add("hidden = ?", *update.hidden);
  const std::string sql = "UPDATE messages SET " + set.join(", ") + " WHERE id = ?";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto next = set.bind(*st, 1);
  if (!next) return std::unexpected(std::move(next.error()));
  if (auto b = st->bind(*next, message_id); !b) return std::unexpected(std::move(b.error()));
  return require_changed(st->execute(),
                         [&message_id] { return fmt::format("Message '{}' not found", message_id); });
}

}  // namespace repository

// ---- messages ----

DbAwaitable<void> SqliteConversationRepository::insert_message(MessageRow message) const {
  auto work = [&message](Connection& c) -> Result<void> {
    auto st = repository::insert_message_query(c, message);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
    return {};
  };
  co_return co_await db_.grouped(work);
}

DbAwaitable<std::optional<MessageRow>> SqliteConversationRepository::insert_message_unless_stored(
    MessageRow message) const {
  auto stored = [&message](Connection& c) {
    return c.fetch_optional(
        "SELECT * FROM messages WHERE conversation_id = ? AND msg_id = ? AND type = ? LIMIT 1",
        &MessageRow::from_row, message.conversation_id, *message.msg_id, message.type);
  };
  auto work = [&message, &stored](Connection& c) -> Result<std::optional<MessageRow>> {
    if (message.msg_id) {
      // Most often it is there already: found without the write lock.
      if (auto found = stored(c); !found || *found) return found;
    }
    // Looked up again under the write lock, so a second caller's look-up
    // waits for the first one's insert.
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (message.msg_id) {
      if (auto found = stored(c); !found || *found) return found;
    }
    auto st = repository::insert_message_query(c, message);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return std::nullopt;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::update_message(std::string message_id,
                                                               MessageRowUpdate update) const {
  if (update.empty()) co_return Result<void>{};
  auto work = [&](Connection& c) { return repository::update_message_row(c, message_id, update); };
  co_return co_await db_.grouped(work);
}

DbAwaitable<common::PaginatedResult<MessageRow>> SqliteConversationRepository::get_messages(
    std::string conversation_id, std::uint32_t page, std::uint32_t page_size, bool descending) const {
  const std::uint32_t size = page_size_of(page_size, kDefaultMessagePage);
  const std::int64_t offset = offset_of(page, size);
  // The partial index of page rows (conversation, time, and so the order of
  // writes; its condition is kOrdinaryMessages word for word) holds the rows
  // a page shows in page order, so the rows before the page are stepped over
  // in the index alone.
  auto page_sql = [](bool desc) {
    return fmt::format(
        "SELECT * FROM messages WHERE conversation_id = ? AND {} ORDER BY created_at {}, rowid {} LIMIT ? "
        "OFFSET ?",
        kOrdinaryMessages, desc ? "DESC" : "ASC", desc ? "DESC" : "ASC");
  };
  auto work = [&](Connection& c) -> Result<common::PaginatedResult<MessageRow>> {
    // All of the conversation's rows (from the index alone) less its scheduled-job
    // and skill-suggestion rows (found through the type index: "+" keeps the
    // planner off the conversation index, which would read every row).
    auto total =
        count_of(c,
                 "SELECT (SELECT COUNT(*) FROM messages WHERE conversation_id = ?) - (SELECT COUNT(*) FROM "
                 "messages WHERE type IN ('cron_trigger', 'skill_suggest') AND +conversation_id = ?)",
                 conversation_id, conversation_id);
    if (!total) return std::unexpected(std::move(total.error()));
    common::PaginatedResult<MessageRow> out;
    const std::int64_t rows = std::max<std::int64_t>(*total, 0);
    out.total = static_cast<std::uint64_t>(rows);
    if (offset >= rows) return out;
    const std::int64_t end = std::min<std::int64_t>(offset + size, rows);
    out.has_more = end < rows;
    // SQLite steps over every row before the offset, so a page nearer the
    // other end is read in the other direction and turned round: the last
    // page costs what the first does.
    const bool from_end = rows - end < offset;
    auto read = page_rows<MessageRow>(c, "messages", page_sql(descending != from_end),
                                      static_cast<std::size_t>(end - offset), conversation_id, end - offset,
                                      from_end ? rows - end : offset);
    if (!read) return std::unexpected(std::move(read.error()));
    out.items = std::move(read->items);
    if (from_end) std::reverse(out.items.begin(), out.items.end());
    return out;
  };
  // One read transaction: the count and the page see the same rows.
  co_return co_await db_.transaction(work, TransactionMode::Deferred);
}

DbAwaitable<std::optional<MessageRow>> SqliteConversationRepository::get_message(
    std::string conversation_id, std::string message_id) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        fmt::format("SELECT * FROM messages WHERE conversation_id = ? AND id = ? AND {}", kOrdinaryMessages),
        &MessageRow::from_row, conversation_id, message_id);
  };
  co_return co_await db_.run(work);
}

namespace {

// The rows of the turn that answered the user message `message_id` (its
// visible text rows only, or all its visible assistant rows), on `c`.
Result<std::optional<std::vector<MessageRow>>> turn_rows_on(Connection& c, const std::string& conversation_id,
                                                            const std::string& message_id, bool text_only) {
  // All three through the page index (conversation, time, order of writes;
  // its condition is kOrdinaryMessages word for word): the asked row, the
  // first user row written after it, and the rows between.
  std::optional<std::vector<MessageRow>> out;
  // A row's place: its time, and among rows of one time its write.
  using Place = std::pair<std::int64_t, std::int64_t>;
  auto place_of = [](const Row& row) -> Result<Place> {
    auto at = row.get<std::int64_t>("created_at");
    if (!at) return std::unexpected(std::move(at.error()));
    auto written = row.get<std::int64_t>("written");
    if (!written) return std::unexpected(std::move(written.error()));
    return Place{*at, *written};
  };
  auto asked = c.fetch_optional(
      fmt::format("SELECT created_at, rowid AS written FROM messages WHERE conversation_id = ? AND id = ? "
                  "AND position = 'right' AND {}",
                  kOrdinaryMessages),
      place_of, conversation_id, message_id);
  if (!asked) return std::unexpected(std::move(asked.error()));
  if (!*asked) return out;
  const auto [at, written] = **asked;
  auto next = c.fetch_optional(
      fmt::format("SELECT created_at, rowid AS written FROM messages WHERE conversation_id = ? AND {} AND "
                  "position = 'right' AND created_at >= ? AND (created_at > ? OR rowid > ?) ORDER BY "
                  "created_at, rowid LIMIT 1",
                  kOrdinaryMessages),
      place_of, conversation_id, at, at, written);
  if (!next) return std::unexpected(std::move(next.error()));
  // The rows written after the asked row and before the next user message.
  const Place until = next->value_or(Place{std::numeric_limits<std::int64_t>::max(), 0});
  auto rows = c.fetch_all(
      fmt::format("SELECT * FROM messages WHERE conversation_id = ? AND {} AND created_at >= ? AND "
                  "(created_at > ? OR rowid > ?) AND created_at <= ? AND (created_at < ? OR rowid < ?) AND "
                  "position = 'left' AND {}hidden = 0 ORDER BY created_at, rowid",
                  kOrdinaryMessages, text_only ? "type = 'text' AND " : ""),
      &MessageRow::from_row, conversation_id, at, at, written, until.first, until.first, until.second);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out = std::move(*rows);
  return out;
}

}  // namespace

DbAwaitable<std::optional<std::vector<MessageRow>>> SqliteConversationRepository::get_turn_reply_rows(
    std::string conversation_id, std::string message_id) const {
  auto work = [&](Connection& c) { return turn_rows_on(c, conversation_id, message_id, true); };
  // One read transaction: the three see the same rows.
  co_return co_await db_.transaction(work, TransactionMode::Deferred);
}

DbAwaitable<std::optional<std::vector<MessageRow>>> SqliteConversationRepository::get_turn_rows(
    std::string conversation_id, std::string message_id) const {
  auto work = [&](Connection& c) { return turn_rows_on(c, conversation_id, message_id, false); };
  co_return co_await db_.transaction(work, TransactionMode::Deferred);
}

namespace {

// A row that was a turn's input: a user message, or a teammate's message
// shown in the conversation before the turn that reads it.
constexpr std::string_view kTurnInput =
    "(position = 'right' OR (position = 'left' AND type = 'text' AND CASE WHEN json_valid(content) THEN "
    "json_extract(content, '$.teammate_message') = 1 ELSE 0 END))";

// The rows of get_cut_turn, on `c`.
Result<std::optional<CutTurn>> cut_turn_on(Connection& c, const std::string& conversation_id) {
  std::optional<CutTurn> out;
  // Only the start-up close records an end without the run that ended it.
  auto turn = c.query_scalar<std::string>(
      "SELECT last_turn_id FROM conversations WHERE id = ? AND running_turn_id IS NULL AND last_turn_id IS "
      "NOT NULL AND last_turn_outcome = 'error' AND last_turn_boot IS NULL",
      conversation_id);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (!*turn) return out;
  // Both back from the newest row through the page index (its condition is
  // kOrdinaryMessages word for word), so they stop at the turn's input.
  auto input = c.fetch_optional(
      fmt::format("SELECT * FROM messages WHERE conversation_id = ? AND {} AND {} ORDER BY created_at DESC, "
                  "id DESC LIMIT 1",
                  kOrdinaryMessages, kTurnInput),
      &MessageRow::from_row, conversation_id);
  if (!input) return std::unexpected(std::move(input.error()));
  CutTurn cut;
  cut.turn_id = std::move(**turn);
  if (*input && (*input)->position == common::MessagePosition::Right) {
    cut.asked = **input;
  } else if (*input) {
    auto asked = c.fetch_optional(
        fmt::format("SELECT * FROM messages WHERE conversation_id = ? AND {} AND position = 'right' ORDER BY "
                    "created_at DESC, id DESC LIMIT 1",
                    kOrdinaryMessages),
        &MessageRow::from_row, conversation_id);
    if (!asked) return std::unexpected(std::move(asked.error()));
    cut.asked = std::move(*asked);
  }
  // Rows of the input's time may sort either side of it.
  const std::int64_t at = *input ? (*input)->created_at : std::numeric_limits<std::int64_t>::min();
  const std::string input_id = *input ? (*input)->id : std::string();
  auto rows = c.fetch_all(
      fmt::format(
          "SELECT * FROM messages WHERE conversation_id = ? AND {} AND created_at >= ? AND id <> ? AND "
          "position = 'left' AND hidden = 0 AND NOT {} ORDER BY created_at, id",
          kOrdinaryMessages, kTurnInput),
      &MessageRow::from_row, conversation_id, at, input_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  cut.kept = std::move(*rows);
  out = std::move(cut);
  return out;
}

}  // namespace

DbAwaitable<std::optional<CutTurn>> SqliteConversationRepository::get_cut_turn(
    std::string conversation_id) const {
  auto work = [&](Connection& c) { return cut_turn_on(c, conversation_id); };
  // One read transaction: the turn state and the rows agree.
  co_return co_await db_.transaction(work, TransactionMode::Deferred);
}

DbAwaitable<std::optional<MessageRow>> SqliteConversationRepository::get_message_by_msg_id(
    std::string conversation_id, std::string msg_id, std::string type) const {
  auto work = [&](Connection& c) {
    return c.fetch_optional(
        "SELECT * FROM messages WHERE conversation_id = ? AND msg_id = ? AND type = ? LIMIT 1",
        &MessageRow::from_row, conversation_id, msg_id, type);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteConversationRepository::delete_messages_by_conversation(
    std::string conversation_id) const {
  auto work = [&](Connection& c) -> Result<void> {
    if (auto done = c.execute("DELETE FROM messages WHERE conversation_id = ?", conversation_id); !done)
      return std::unexpected(std::move(done.error()));
    return {};
  };
  co_return co_await db_.run(work);
}

DbAwaitable<bool> SqliteConversationRepository::has_messages(std::string conversation_id) const {
  auto work = [&](Connection& c) -> Result<bool> {
    auto found = c.query_scalar<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE conversation_id = ?)", conversation_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->value_or(0) != 0;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<UnfinishedAgentRows> SqliteConversationRepository::list_unfinished_agent_rows() const {
  auto rows = co_await list_open_agent_rows(db_);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  UnfinishedAgentRows out;
  for (auto& row : *rows) (row.type == "tool_call" ? out.tool_calls : out.stale).push_back(std::move(row));
  co_return out;
}

namespace {

// The tool calls of close_interrupted_tool_calls, on `c`.
Result<std::vector<bool>> close_tool_calls_on(Connection& c, const std::vector<std::string>& ids) {
  std::vector<bool> found;
  if (ids.empty()) return found;
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  auto st = c.prepare(
      "UPDATE messages SET status = 'error', content = CASE WHEN json_valid(content) AND "
      "json_type(content) = 'object' AND json_type(content, '$.status') = 'text' THEN "
      "json_set(content, '$.status', 'error') ELSE content END "
      "WHERE type = 'tool_call' AND id IN (SELECT value FROM json_each(?)) RETURNING id");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(common::json::to_text(list)); !b) return std::unexpected(std::move(b.error()));
  std::unordered_set<std::string> closed;
  if (auto done = collect_returned_ids(*st, closed); !done) return std::unexpected(std::move(done.error()));
  found.reserve(ids.size());
  for (const auto& id : ids) found.push_back(closed.contains(id));
  return found;
}

}  // namespace

DbAwaitable<std::vector<bool>> SqliteConversationRepository::close_interrupted_tool_calls(
    std::vector<std::string> ids) const {
  auto work = [&ids](Connection& c) { return close_tool_calls_on(c, ids); };
  co_return co_await db_.transaction(work);
}

namespace {

// The rows of close_stale_runtime_messages, on `c`.
Result<std::vector<bool>> close_stale_on(Connection& c, const std::vector<StaleMessageClose>& closes) {
  const std::string_view finish = common::record::to_string(common::MessageStatus::Finish);
  // Two statements whatever the number of rows (one for the rows that stay
  // visible, one for those hidden), the ids bound as one JSON array each.
  std::unordered_set<std::string> closed;
  for (const bool hidden : {false, true}) {
    Json ids = Json::array();
    for (const auto& close : closes) {
      if (close.hidden == hidden) ids.push_back(close.id);
    }
    if (ids.empty()) continue;
    auto st = c.prepare(
        "UPDATE messages SET status = ?, hidden = ? WHERE id IN (SELECT value FROM json_each(?)) RETURNING "
        "id");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(finish, hidden, common::json::to_text(ids)); !b)
      return std::unexpected(std::move(b.error()));
    if (auto done = collect_returned_ids(*st, closed); !done) return std::unexpected(std::move(done.error()));
  }
  std::vector<bool> found;
  found.reserve(closes.size());
  for (const auto& close : closes) found.push_back(closed.contains(close.id));
  return found;
}

}  // namespace

DbAwaitable<std::vector<bool>> SqliteConversationRepository::close_stale_runtime_messages(
    std::vector<StaleMessageClose> closes) const {
  auto work = [&closes](Connection& c) { return close_stale_on(c, closes); };
  co_return co_await db_.transaction(work);
}

DbAwaitable<InterruptedWorkSettled> SqliteConversationRepository::settle_interrupted_work(
    std::vector<StaleMessageClose> closes, std::vector<std::string> tool_call_ids,
    std::int64_t ended_at) const {
  auto work = [&](Connection& c) -> Result<InterruptedWorkSettled> {
    InterruptedWorkSettled out;
    auto closed = close_stale_on(c, closes);
    if (!closed) return std::unexpected(std::move(closed.error()));
    out.closed = std::move(*closed);
    auto tool_calls = close_tool_calls_on(c, tool_call_ids);
    if (!tool_calls) return std::unexpected(std::move(tool_calls.error()));
    out.tool_calls_closed = std::move(*tool_calls);
    auto failed = repository::fail_running_turns(c, ended_at);
    if (!failed) return std::unexpected(std::move(failed.error()));
    out.failed_turns = std::move(*failed);
    return out;
  };
  // What it writes, the next start writes again from the same rows when a
  // crash loses it: its commit waits for no sync before the server serves.
  co_return co_await db_.transaction(work, TransactionMode::Redoable);
}

DbAwaitable<common::PaginatedResult<MessageSearchRow>> SqliteConversationRepository::search_messages(
    std::string user_id, std::string query, std::uint32_t page, std::uint32_t page_size) const {
  const std::uint32_t size = page_size_of(page_size, kDefaultSearchPage);
  const std::int64_t offset = offset_of(page, size);
  // The query keeps "%" and "_" as LIKE's wildcards; it is bound, never part
  // of the statement. A pattern too long for LIKE is matched with the same
  // ASCII-caseless containment when the query has no wildcard; one with
  // wildcards is refused by SQLite.
  std::string needle = contains_pattern(query);
  std::string_view match = "m.content LIKE ?";
  if (needle.size() >= kLikePatternLimit && query.find_first_of("%_") == std::string::npos) {
    needle = query;
    match = "instr(lower(m.content), lower(?)) > 0";
  }
  const std::string from = fmt::format(
      "FROM messages m INNER JOIN conversations c ON c.id = m.conversation_id WHERE c.user_id = ? AND {}",
      match);
  const std::string count_sql = "SELECT COUNT(*) " + from;
  const std::string rows_sql =
      "SELECT m.id AS message_id, m.type AS type, m.content AS content, m.created_at AS created_at, "
      "c.id AS conversation_id, c.name AS conversation_name, c.type AS conversation_type, "
      "c.extra AS conversation_extra, c.model AS conversation_model, c.status AS conversation_status, "
      "c.source AS conversation_source, c.channel_chat_id AS conversation_channel_chat_id, "
      "c.pinned AS conversation_pinned, c.pinned_at AS conversation_pinned_at, "
      "c.created_at AS conversation_created_at, c.updated_at AS conversation_updated_at " +
      from + " ORDER BY m.created_at DESC, m.id DESC LIMIT ? OFFSET ?";
  auto work = [&](Connection& c) -> Result<common::PaginatedResult<MessageSearchRow>> {
    auto total = count_of(c, count_sql, user_id, needle);
    if (!total) return std::unexpected(std::move(total.error()));
    auto rows = page_rows<MessageSearchRow>(c, "message search", rows_sql, size, user_id, needle,
                                            std::int64_t{size} + 1, offset);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return page_of(std::move(*rows), *total, size);
  };
  // One read transaction: the count and the page see the same rows.
  co_return co_await db_.transaction(work, TransactionMode::Deferred);
}

// ---- paired-device views ----

DbAwaitable<RemotePage<ConversationRow>> SqliteConversationRepository::list_remote_visible(
    std::string user_id, std::optional<RemoteConversationCursor> cursor, std::uint32_t limit) const {
  std::string sql = "SELECT c.* FROM conversations c WHERE " + repository::kRemoteVisibleCondition;
  // The leading bound lets the index range start at the cursor.
  if (cursor) sql += " AND c.updated_at <= ? AND (c.updated_at < ? OR (c.updated_at = ? AND c.id < ?))";
  sql += " ORDER BY c.updated_at DESC, c.id DESC LIMIT ?";
  auto work = [&](Connection& c) -> Result<RemotePage<ConversationRow>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto next = repository::remote_visible_query(*st, user_id);
    if (!next) return std::unexpected(std::move(next.error()));
    int at = *next;
    if (cursor) {
      for (int i = 0; i < 3; ++i) {
        if (auto b = st->bind(at++, cursor->updated_at); !b) return std::unexpected(std::move(b.error()));
      }
      if (auto b = st->bind(at++, cursor->id); !b) return std::unexpected(std::move(b.error()));
    }
    if (auto b = st->bind(at, fetch_limit(limit)); !b) return std::unexpected(std::move(b.error()));
    auto rows = repository::readable_rows<ConversationRow>(*st, "conversations", limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    RemotePage<ConversationRow> page;
    page.has_more = rows->rows > limit;
    page.items = std::move(rows->items);
    return page;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<ConversationRow>> SqliteConversationRepository::get_remote_visible(
    std::string user_id, std::string conversation_id) const {
  static const std::string sql =
      "SELECT c.* FROM conversations c WHERE " + repository::kRemoteVisibleCondition + " AND c.id = ?";
  auto work = [&](Connection& c) -> Result<std::optional<ConversationRow>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto next = repository::remote_visible_query(*st, user_id);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto b = st->bind(*next, conversation_id); !b) return std::unexpected(std::move(b.error()));
    auto rows = collect<ConversationRow>(*st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<ConversationRow>{};
    return std::optional<ConversationRow>(std::move(rows->front()));
  };
  co_return co_await db_.run(work);
}

DbAwaitable<RemotePage<MessageRow>> SqliteConversationRepository::get_messages_before(
    std::string conversation_id, std::optional<RemoteMessageCursor> cursor, std::uint32_t limit) const {
  std::string sql =
      fmt::format("SELECT * FROM messages WHERE conversation_id = ? AND hidden = 0 AND type IN ({})",
                  repository::remote_type_placeholders());
  // The leading bound lets the index range start at the cursor.
  if (cursor) sql += " AND created_at <= ? AND (created_at < ? OR (created_at = ? AND id < ?))";
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  auto work = [&](Connection& c) -> Result<RemotePage<MessageRow>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind(1, conversation_id); !b) return std::unexpected(std::move(b.error()));
    auto next = repository::bind_remote_types(*st, 2);
    if (!next) return std::unexpected(std::move(next.error()));
    int at = *next;
    if (cursor) {
      for (int i = 0; i < 3; ++i) {
        if (auto b = st->bind(at++, cursor->created_at); !b) return std::unexpected(std::move(b.error()));
      }
      if (auto b = st->bind(at++, cursor->id); !b) return std::unexpected(std::move(b.error()));
    }
    if (auto b = st->bind(at, fetch_limit(limit)); !b) return std::unexpected(std::move(b.error()));
    auto rows = repository::readable_rows<MessageRow>(*st, "messages", limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    RemotePage<MessageRow> page;
    page.has_more = rows->rows > limit;
    page.items = std::move(rows->items);
    std::reverse(page.items.begin(), page.items.end());
    return page;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<MessageRow>> SqliteConversationRepository::get_remote_message(
    std::string conversation_id, std::string message_id) const {
  static const std::string sql = fmt::format(
      "SELECT * FROM messages WHERE conversation_id = ? AND id = ? AND hidden = 0 AND type IN ({})",
      repository::remote_type_placeholders());
  auto work = [&](Connection& c) -> Result<std::optional<MessageRow>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = st->bind_all(conversation_id, message_id); !b) return std::unexpected(std::move(b.error()));
    if (auto b = repository::bind_remote_types(*st, 3); !b) return std::unexpected(std::move(b.error()));
    auto rows = collect<MessageRow>(*st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<MessageRow>{};
    return std::optional<MessageRow>(std::move(rows->front()));
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
