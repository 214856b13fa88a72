/*
 * Judges a conversation by its row alone, and hands out a view only when both the stored row and
 * the row inside that view pass the same test. The id is noted after the second pass, so a refused
 * or failed lookup adds nothing to the set of told conversations.
 */
#include "adapters/tunnel/visibility.hpp"

#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "adapters/tunnel/errors.hpp"

namespace mirbex::app::tunnel_adapters::visibility {

std::optional<Shown> visible(const db::ConversationRow& row, std::string_view user_id) {
  if (row.user_id != user_id) return std::nullopt;
  // An absent source passes, but one that is present and empty does not.
  if (row.source && *row.source != "mirbex") return std::nullopt;
  if (row.type != "mirbex" && row.type != "acp") return std::nullopt;
  auto extra = common::json::parse(row.extra);
  if (!extra || !extra->is_object()) return std::nullopt;
  if (api_types::team::TeamSessionBinding::team_id_marker_from_extra_str(row.extra)) return std::nullopt;
  const auto owned = extra->find("cron_owned_conversation");
  // Strict about the JSON type: the string "true" or the number 1 leaves the conversation visible
  // and merely not scheduled.
  return Shown{owned != extra->end() && owned->is_boolean() && owned->get<bool>()};
}

void ToldSet::note(std::string_view conversation_id) {
  // The copy is made before the lock is taken, which keeps its allocation out of the locked
  // section.
  std::string id(conversation_id);
  std::lock_guard lock(mutex_);
  ids_.insert(std::move(id));
}

bool ToldSet::forget(std::string_view conversation_id) {
  const std::string id(conversation_id);
  std::lock_guard lock(mutex_);
  // Removal and answer happen under one lock, so of two threads forgetting the same id only one
  // gets true.
  return ids_.erase(id) > 0;
}

bool ToldSet::contains(std::string_view conversation_id) const {
  const std::string id(conversation_id);
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

boost::asio::awaitable<mirbex::tunnel::remote::PortResult<ShownConversation>> shown(
    const db::IConversationRepository& rows, const conversation::IRemoteConversationQueries& views,
    std::string user_id, ToldSet& told, std::string conversation_id) {
  using mirbex::tunnel::remote::PortError;
  auto row = co_await rows.get_remote_visible(user_id, conversation_id);
  if (!row) {
    const conversation::ConversationError error(std::move(row.error()));
    co_return std::unexpected(errors::conversation_error("conversation row", error));
  }
  const std::optional<db::ConversationRow>& stored = *row;
  if (!stored.has_value() || !visible(stored.value(), user_id))
    co_return std::unexpected(PortError::NotFound);
  auto view = co_await views.remote_get(user_id, conversation_id);
  if (!view) co_return std::unexpected(errors::conversation_error("remote_get", view.error()));
  std::optional<conversation::RemoteConversation>& found = *view;
  if (!found.has_value()) co_return std::unexpected(PortError::NotFound);
  // The row is judged again because it was read a second time with the view: it may have changed
  // while this coroutine was suspended.
  const std::optional<Shown> flag = visible(found.value().row, user_id);
  if (!flag.has_value()) co_return std::unexpected(PortError::NotFound);
  told.note(conversation_id);
  co_return ShownConversation{std::move(found.value()), flag.value().scheduled};
}

}  // namespace mirbex::app::tunnel_adapters::visibility
