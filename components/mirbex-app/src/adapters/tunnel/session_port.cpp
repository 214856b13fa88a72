// The session port's reads: pages of sessions and of messages, one session,
// one message, the running turn.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/mapping.hpp"
#include "adapters/tunnel/session_messages.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::PortError;

// limit + 1, as the conversation service's signed page size takes it.
std::int32_t fetch_size(std::uint32_t limit) {
  // Widened before adding, so the largest 32-bit limit does not wrap to 0. A limit of 20 gives 21;
  // anything past the signed maximum is capped at 2147483647.
  const std::uint64_t wanted = static_cast<std::uint64_t>(limit) + 1;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(wanted, std::numeric_limits<std::int32_t>::max()));
}

// Keeps the scheduled flag found by the visibility check beside its view, for the mapping after
// paging has ended.
struct KeptView {
  conversation::RemoteConversation view;
  bool scheduled = false;
};

}  // namespace

remote::PortTask<remote::SessionPage> TunnelAdapters::list(std::optional<std::string> cursor,
                                                           std::uint32_t limit) {
  std::optional<db::RemoteConversationCursor> key;
  if (cursor) {
    const auto before = mapping::before_of(*cursor);
    if (!before) co_return std::unexpected(PortError::BadRequest);
    key = db::RemoteConversationCursor{before->at, before->id};
  }
  // The pending cards of every conversation of the user, in one read.
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> cards;
  // Read once before paging; nullopt leaves the conversation open. A failure here fails the whole
  // list instead of showing counts of zero.
  cards = co_await parts_.conversation_rows->list_pending_cron_cards(parts_.user_id, std::nullopt);
  if (!cards) {
    const cron::CronError error(std::move(cards.error()));
    co_return std::unexpected(errors::cron_error("pending_card_counts", error));
  }
  std::unordered_map<std::string, std::uint64_t> counts;
  // Only cards from which a request can be read are counted, so a session's number may be lower
  // than its stored cards.
  for (const auto& card : *cards)
    if (cron::card_view::request_of(card)) ++counts[card.conversation_id];

  // Pages until more than `limit` views are kept or none are left: views the
  // visibility rule drops do not count.
  std::vector<KeptView> kept;
  std::optional<PortError> failed;
  for (;;) {
    std::expected<conversation::RemoteConversationPage, conversation::ConversationError> page;
    // One more than the limit is asked for: the extra view is how the code learns that another
    // page exists.
    page = co_await parts_.conversations->remote_list(parts_.user_id, key, fetch_size(limit));
    if (!page) {
      failed = errors::conversation_error("remote_list", page.error());
      break;
    }
    if (page->items.empty()) break;
    // Taken from the last row read, not the last one kept, so a page whose views are all dropped
    // still moves the key on. It must also come before the loop below, which moves the views out.
    key = db::RemoteConversationCursor{page->items.back().row.updated_at, page->items.back().row.id};
    for (auto& view : page->items) {
      const auto flag = visibility::visible(view.row, parts_.user_id);
      if (flag) kept.push_back(KeptView{std::move(view), flag->scheduled});
    }
    if (kept.size() > limit || !page->has_more) break;
  }
  // An error on a later page discards what earlier pages gave; the phone gets no partial list.
  if (failed) co_return std::unexpected(*failed);

  remote::SessionPage out;
  // With limit 2 and three views kept, the third is cut, more is true and the cursor comes from
  // the second, so the next call starts again at the third.
  out.more = kept.size() > limit;
  if (out.more) kept.resize(limit);
  out.items.reserve(kept.size());
  for (const auto& entry : kept) {
    // Runs after the cut, so the extra view that only proved there is more is not noted as told.
    note_told(entry.view.row.id);
    const auto count = counts.find(entry.view.row.id);
    const std::uint64_t pending = count == counts.end() ? 0 : count->second;
    out.items.push_back(
        mapping::session_of(entry.view, entry.scheduled, pending, parts_.work_dir, unasked_of(entry.view)));
  }
  // A cursor is given only when something follows; its absence marks the end of the list.
  if (out.more && !out.items.empty()) out.cursor = out.items.back().cursor();
  co_return out;
}

remote::PortTask<remote::Session> TunnelAdapters::get(std::string session_id) {
  remote::PortResult<visibility::ShownConversation> found;
  // The visibility check comes first, so cards are counted only for a session the phone may see.
  found = co_await shown(session_id);
  if (!found) co_return std::unexpected(found.error());
  remote::PortResult<std::uint64_t> pending;
  pending = co_await pending_cards_of(session_id);
  if (!pending) co_return std::unexpected(pending.error());
  co_return mapping::session_of(found->view, found->scheduled, *pending, parts_.work_dir,
                                unasked_of(found->view));
}

remote::PortTask<remote::MessagePage> TunnelAdapters::messages(std::string session_id,
                                                               std::optional<std::string> cursor,
                                                               std::uint32_t limit) {
  remote::PortResult<visibility::ShownConversation> found;
  // Checked before the cursor is parsed: a session that may not be shown answers with its own
  // error even when the cursor is malformed.
  found = co_await shown(session_id);
  if (!found) co_return std::unexpected(found.error());
  std::optional<db::RemoteMessageCursor> key;
  if (cursor) {
    const auto before = mapping::before_of(*cursor);
    if (!before) co_return std::unexpected(PortError::BadRequest);
    key = db::RemoteMessageCursor{before->at, before->id};
  }
  // fetch_size returns between 1 and 2147483647, so the cast back to unsigned keeps the value.
  const std::uint32_t fetch = static_cast<std::uint32_t>(fetch_size(limit));
  // Newest first while gathering; rows the mapping declines do not count.
  std::vector<remote::Message> gathered;
  std::optional<PortError> failed;
  for (;;) {
    std::expected<db::RemotePage<db::MessageRow>, conversation::ConversationError> page;
    page = co_await remote_messages(*parts_.conversation_rows, *parts_.conversations, session_id, key, fetch);
    if (!page) {
      failed = errors::conversation_error("remote_messages", page.error());
      break;
    }
    if (page->items.empty()) break;
    // A page is ordered oldest first, so its front is the oldest row and the point to continue
    // from. As in list, it is taken before the mapping declines any rows.
    key = db::RemoteMessageCursor{page->items.front().created_at, page->items.front().id};
    // Walked backwards so that gathered runs from newest to oldest across page borders as well as
    // within one page.
    for (auto row = page->items.rbegin(); row != page->items.rend(); ++row) {
      auto shown_message = mapping::message_of(*row);
      if (shown_message) gathered.push_back(std::move(*shown_message));
    }
    if (gathered.size() > limit || !page->has_more) break;
  }
  if (failed) co_return std::unexpected(*failed);

  remote::MessagePage out;
  out.more = gathered.size() > limit;
  // Cutting the tail drops the oldest messages, which is why the cut precedes the reversal. With
  // limit 2 and messages at 30, 20, 10, the cut leaves 30, 20, the reversal gives 20, 30, and the
  // cursor is that of 20, so the next page begins with 10.
  if (out.more) gathered.resize(limit);
  std::reverse(gathered.begin(), gathered.end());
  out.items = std::move(gathered);
  if (out.more && !out.items.empty()) out.cursor = out.items.front().cursor();
  co_return out;
}

remote::PortTask<remote::Message> TunnelAdapters::message(std::string session_id, std::string message_id) {
  remote::PortResult<visibility::ShownConversation> found;
  found = co_await shown(session_id);
  if (!found) co_return std::unexpected(found.error());
  std::expected<std::optional<db::MessageRow>, conversation::ConversationError> row;
  row = co_await remote_message(*parts_.conversation_rows, *parts_.conversations, session_id,
                                std::move(message_id));
  if (!row) co_return std::unexpected(errors::conversation_error("remote_message", row.error()));
  if (!row->has_value()) co_return std::unexpected(PortError::NotFound);
  auto shown_message = mapping::message_of(row->value());
  // A row the mapping declines answers exactly like one that does not exist, which agrees with
  // messages() leaving it out.
  if (!shown_message) co_return std::unexpected(PortError::NotFound);
  co_return std::move(*shown_message);
}

// Three results: an error when the session may not be shown, an empty optional when it may but no
// turn runs, and otherwise the id of the running turn.
remote::PortTask<std::optional<std::string>> TunnelAdapters::visible(std::string session_id) {
  remote::PortResult<visibility::ShownConversation> found;
  found = co_await shown(std::move(session_id));
  if (!found) co_return std::unexpected(found.error());
  const auto& runtime = found->view.runtime;
  std::optional<std::string> turn;
  // Both conditions are needed: a turn id present while the state is Idle is not reported as
  // running.
  if (runtime.state != api_types::conversation::ConversationRuntimeStateKind::Idle && runtime.turn_id)
    turn = runtime.turn_id;
  co_return turn;
}

}  // namespace mirbex::app::tunnel_adapters
