/*
 * Overlays the message being streamed, which the conversation service holds, on the rows read from
 * the database. remote_messages settles the open rows of a page and then, if the live message is
 * missing from it, decides whether its place lies inside the page's window. remote_message settles
 * a single row the same way. Both take one snapshot of the live row after their first database
 * read, and a database error ends the call as a ConversationError.
 */
#include "adapters/tunnel/session_messages.hpp"

#include <algorithm>
#include <tuple>

#include "mirbex/conversation/interfaces.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

bool is_open_text(const db::MessageRow& row) {
  return row.type == "text" && row.status == common::MessageStatus::Work;
}

bool is_live(const db::MessageRow& row, const std::optional<db::MessageRow>& live) {
  return live && row.id == live->id;
}

// Open text rows show the live text, or finished.
void settle_open_rows(std::vector<db::MessageRow>& rows, const std::optional<db::MessageRow>& live) {
  // A row still open but not live has no stream left to close it, so the phone gets it as
  // finished. Only the returned copy changes; the stored row keeps its status.
  for (auto& row : rows) {
    if (!is_open_text(row)) continue;
    if (is_live(row, live))
      row = *live;
    else
      row.status = common::MessageStatus::Finish;
  }
}

// The id breaks ties between equal times, and the comparison is strict: a row equal to the cursor
// is not older than it and stays off the page.
bool older(const db::MessageRow& a, std::int64_t at, const std::string& id) {
  return std::tie(a.created_at, a.id) < std::tie(at, id);
}

}  // namespace

boost::asio::awaitable<std::expected<db::RemotePage<db::MessageRow>, conversation::ConversationError>>
remote_messages(const db::IConversationRepository& rows,
                const conversation::IRemoteConversationQueries& views, std::string conversation_id,
                std::optional<db::RemoteMessageCursor> before, std::uint32_t limit) {
  std::expected<db::RemotePage<db::MessageRow>, db::DbError> stored;
  stored = co_await rows.get_messages_before(conversation_id, before, limit);
  if (!stored) co_return std::unexpected(conversation::ConversationError(std::move(stored.error())));
  db::RemotePage<db::MessageRow> page = std::move(*stored);
  const std::optional<db::MessageRow> live = views.live_message_row(conversation_id);
  settle_open_rows(page.items, live);
  const bool in_page =
      live && std::ranges::any_of(page.items, [&](const db::MessageRow& row) { return row.id == live->id; });
  // A hidden live message is not added to the page.
  if (!live || in_page || live->hidden) co_return page;
  // Inside the page's window: older than the cursor and, when older rows
  // exist, newer than the oldest row of the page.
  if (before && !older(*live, before->created_at, before->id)) co_return page;
  // An older live message belongs to a later page, which a cursor at this page's oldest row will
  // reach. Without older rows there is no lower bound, so it may go in front.
  if (page.has_more && !page.items.empty() &&
      older(*live, page.items.front().created_at, page.items.front().id))
    co_return page;
  std::expected<std::optional<db::MessageRow>, db::DbError> own;
  // The live row is inserted only if the database also returns it for this conversation as a
  // message phones may see.
  own = co_await rows.get_remote_message(conversation_id, live->id);
  if (!own) co_return std::unexpected(conversation::ConversationError(std::move(own.error())));
  if (!own->has_value()) co_return page;
  // Finds the first row not older than the live one, which keeps the page oldest first. With limit
  // 3, rows at 10, 20, 30 and a live one at 25, the insert gives 10, 20, 25, 30; the row at 10 is
  // then dropped and has_more set, because that row is now left for an older page.
  const auto at = std::ranges::find_if(
      page.items, [&](const db::MessageRow& row) { return !older(row, live->created_at, live->id); });
  page.items.insert(at, *live);
  if (page.items.size() > limit) {
    page.items.erase(page.items.begin());
    page.has_more = true;
  }
  co_return page;
}

boost::asio::awaitable<std::expected<std::optional<db::MessageRow>, conversation::ConversationError>>
remote_message(const db::IConversationRepository& rows, const conversation::IRemoteConversationQueries& views,
               std::string conversation_id, std::string message_id) {
  std::expected<std::optional<db::MessageRow>, db::DbError> stored;
  stored = co_await rows.get_remote_message(conversation_id, std::move(message_id));
  if (!stored) co_return std::unexpected(conversation::ConversationError(std::move(stored.error())));
  std::optional<db::MessageRow> row = std::move(*stored);
  if (row && is_open_text(*row)) {
    const std::optional<db::MessageRow> live = views.live_message_row(conversation_id);
    if (is_live(*row, live))
      row = *live;
    else
      row->status = common::MessageStatus::Finish;
  }
  co_return row;
}

}  // namespace mirbex::app::tunnel_adapters
