/*
 * Looks up and stores projected team messages through the conversation repository, and announces
 * each stored one on the event bus. Repository errors are rewrapped as TeamError, so callers see
 * one error type.
 */
#include "router/team_conversation_adapters.hpp"

#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_enum.hpp"

namespace mirbex::app {

namespace asio = boost::asio;

TeamConversationAdapters::TeamConversationAdapters(
    std::shared_ptr<const db::IConversationRepository> conversations,
    std::shared_ptr<realtime::EventBroadcaster> events)
    : conversations_(std::move(conversations)), events_(std::move(events)) {}

std::string TeamConversationAdapters::mint_message_id() { return common::generate_short_id(); }

asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>>
TeamConversationAdapters::find_projected_message(std::string conversation_id, std::string msg_id,
                                                 std::string type) {
  auto found = co_await conversations_->get_message_by_msg_id(std::move(conversation_id), std::move(msg_id),
                                                              std::move(type));
  // Only a failed lookup becomes an error; a successful one is passed on as it is, an empty
  // optional included.
  if (!found) co_return std::unexpected(team::TeamError(std::move(found.error())));
  co_return std::move(*found);
}

// `row` is a reference read again after the insert is awaited, so the caller must keep it alive
// until this coroutine finishes.
asio::awaitable<team::TeamResult<void>> TeamConversationAdapters::insert_projected_message(
    const db::MessageRow& row, std::optional<std::string> owner_id) {
  auto inserted = co_await conversations_->insert_message(row);
  if (!inserted) co_return std::unexpected(team::TeamError(std::move(inserted.error())));
  // Content that parses is sent as JSON, the rest as a plain string: {"a":1} arrives as an object,
  // 42 as a number, hello as the string "hello".
  auto parsed = common::json::parse(row.content);
  // A row without a msg_id is announced under its own id; a missing position or status is sent as
  // null, so the keys stay present.
  Json data = {{"conversation_id", row.conversation_id},
               {"msg_id", row.msg_id.value_or(row.id)},
               {"type", row.type},
               {"data", parsed ? std::move(*parsed) : Json(row.content)},
               {"position", row.position ? Json(common::record::to_string(*row.position)) : Json(nullptr)},
               {"status", row.status ? Json(common::record::to_string(*row.status)) : Json(nullptr)},
               {"hidden", row.hidden},
               {"replace", true}};
  auto message = api_types::WebSocketMessage::make("message.stream", std::move(data));
  message.owner_id = std::move(owner_id);
  // By now the row is stored; the success returned below rests on the insert alone.
  events_->broadcast(std::move(message));
  co_return team::TeamResult<void>{};
}

}  // namespace mirbex::app
