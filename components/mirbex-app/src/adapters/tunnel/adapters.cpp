/*
 * Builds the shared TunnelAdapters object and answers the small questions its ports rest on: which
 * user to act for, whether a conversation may be shown, whether a session runs tools unasked, and
 * how many cron cards wait. The user lookup is a free function because its result belongs in the
 * parts, which must be complete before make takes them. After that the methods only read those
 * parts.
 */
#include "adapters/tunnel/adapters.hpp"

#include <unordered_map>

#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/user.hpp"
#include "adapters/tunnel/engine_config.hpp"
#include "adapters/tunnel/errors.hpp"

namespace mirbex::app::tunnel_adapters {

boost::asio::awaitable<std::string> primary_user_id(const db::IUserRepository& users) {
  std::expected<std::optional<db::User>, db::DbError> found;
  found = co_await users.get_primary_webui_user();
  std::string id = kFallbackUser;
  if (found && found->has_value()) id = found->value().id;
  co_return id;
}

std::shared_ptr<TunnelAdapters> TunnelAdapters::make(TunnelAdapterParts parts) {
  // The field's default does not help a caller that passes null, and note_told dereferences the
  // set without a check.
  if (!parts.told) parts.told = std::make_shared<visibility::ToldSet>();
  return std::shared_ptr<TunnelAdapters>(new TunnelAdapters(std::move(parts)));
}

remote::PortTask<visibility::ShownConversation> TunnelAdapters::shown(std::string conversation_id) const {
  remote::PortResult<visibility::ShownConversation> answer;
  answer = co_await visibility::shown(*parts_.conversation_rows, *parts_.conversations, parts_.user_id,
                                      *parts_.told, std::move(conversation_id));
  co_return answer;
}

bool TunnelAdapters::unasked_of(const conversation::RemoteConversation& view) const {
  if (view.row.type != "mirbex") return false;
  // Any mode that is not stored, or is stored under another name, answers false before the engine
  // is asked.
  if (view.mode.kind != conversation::RemoteMode::Kind::Stored || view.mode.mode != "default") return false;
  return engine_config::runs_unasked_from_start("default");
}

remote::PortTask<std::uint64_t> TunnelAdapters::pending_cards_of(std::string conversation_id) const {
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> cards;
  cards =
      co_await parts_.conversation_rows->list_pending_cron_cards(parts_.user_id, std::move(conversation_id));
  if (!cards) {
    const cron::CronError error(std::move(cards.error()));
    co_return std::unexpected(errors::cron_error("pending_cards", error));
  }
  std::uint64_t count = 0;
  for (const auto& card : *cards)
    if (cron::card_view::request_of(card)) ++count;
  co_return count;
}

}  // namespace mirbex::app::tunnel_adapters
