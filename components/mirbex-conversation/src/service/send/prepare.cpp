// The preparation of a send, the user row and its announcement.

#include "checks.hpp"
#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/persistence/stream_persistence.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;

// "remote" or "other", or nothing for a desktop send.
const char* origin_text(const SendOrigin& origin) {
  switch (origin.kind) {
    case SendOrigin::Kind::Remote:
      return "remote";
    case SendOrigin::Kind::Other:
      return "other";
    case SendOrigin::Kind::Desktop:
      break;
  }
  return nullptr;
}

// The origin members of a stored content or an announcement.
void add_origin(Json& object, const SendOrigin& origin) {
  const char* text = origin_text(origin);
  // A desktop send leaves the object untouched, so a stored content without "origin" reads as one
  // from the desktop.
  if (text == nullptr) return;
  object["origin"] = text;
  // Only a remote send names a device, and by the shortened id, so the full one reaches neither
  // the stored content nor the announcement.
  if (origin.kind == SendOrigin::Kind::Remote) object["origin_device"] = origin_device(origin.device_id);
}

}  // namespace

// The first refusal wins, so a team-owned row that is also held is answered as team-owned. `held`
// is worked out by the caller beforehand and only handed through at the end; a default-constructed
// one is a success, which is how callers that read no hold pass this step.
std::expected<void, ConversationError> refuse_unsendable(const db::ConversationRow& row,
                                                         std::string_view conversation_id,
                                                         const std::expected<void, ConversationError>& held) {
  if (auto team = team_id_from_extra(row.extra)) {
    common::log_event(*send_logger(), spdlog::level::info,
                      "Ordinary send rejected for team-owned conversation",
                      {{"conversation_id", conversation_id},
                       {"team_id", common::trim_white_space(*team)},
                       {"outcome", "rejected"},
                       {"error_code", "FORBIDDEN"}});
    return std::unexpected(ConversationError::forbidden_because(
        "extra.teamId", "Team-owned conversations must be sent through Team API"));
  }
  if (auto live = reject_deprecated_runtime_row(row); !live) return live;
  return held;
}

// Cuts by characters, not bytes: "a1b2c3d4e5f6" becomes "a1b2c3d4".
std::string origin_device(std::string_view device_id) {
  constexpr std::size_t kChars = 8;
  return std::string(common::text::utf8_first_chars(device_id, kChars));
}

// Builds the row in memory and stores nothing. The text is wrapped in a JSON object, so "hi" from
// the desktop becomes {"content":"hi"}; stored_text and announce_user_message read it back under
// that key, which must stay the same in all three.
db::MessageRow user_message_row(std::string_view conversation_id, std::string_view text, bool hidden,
                                const SendOrigin& origin) {
  Json content = Json::object();
  content["content"] = std::string(text);
  add_origin(content, origin);
  db::MessageRow row;
  // An id given by the caller is used as it is. It is not final until the row is stored:
  // store_user_row replaces it when it is found taken, so read the id from the row after the
  // store.
  row.id = origin.message_id.empty() ? ConversationService::mint_msg_id() : origin.message_id;
  row.conversation_id = std::string(conversation_id);
  // Both ids are kept equal here and again in draw_new_id.
  row.msg_id = row.id;
  row.type = "text";
  row.content = common::json::to_text(content);
  row.position = common::MessagePosition::Right;
  row.status = common::MessageStatus::Finish;
  row.hidden = hidden;
  row.created_at = common::now_ms();
  return row;
}

// Checks first, claims second: a refused send never takes the conversation's turn. Nothing is
// written to the database here. On success the claim travels inside the PreparedSend, and whoever
// holds that must start the turn, release it or let it go.
asio::awaitable<std::expected<PreparedSend, ConversationError>> ConversationService::prepare_send(
    std::string user_id, std::string conversation_id, std::string content, bool hidden,
    SendOrigin origin) const {
  if (common::is_blank(content)) {
    co_return std::unexpected(ConversationError::bad_request("Message content must not be empty"));
  }
  // The row and its hold are read in one job; the hold counts only for a row
  // the caller owns, after the checks of the row itself.
  std::expected<db::ConversationRow, ConversationError> owned =
      std::unexpected(ConversationError::internal(""));
  // Starts as a success, so without an install repository no hold can refuse the send.
  std::expected<void, ConversationError> held;
  if (market_install_repo()) {
    std::expected<db::ConversationWithHold, db::DbError> read;
    read = co_await conversation_repo_->get_with_open_hold(conversation_id);
    if (read) {
      // The verdict is kept, not returned, so that a caller who does not own the row gets the
      // ownership error and learns nothing of the hold.
      held = refuse_hold(conversation_id, read->hold);
      owned = owned_row(std::move(read->row), conversation_id, user_id);
    } else {
      owned = std::unexpected(ConversationError(std::move(read.error())));
    }
  } else {
    owned = co_await owned_conversation(conversation_id, std::move(user_id));
  }
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  db::ConversationRow& row = *owned;
  if (auto refused = refuse_unsendable(row, conversation_id, held); !refused)
    co_return std::unexpected(std::move(refused.error()));
  // The id is drawn before the claim because the turn is claimed under it.
  std::string turn_id = mint_turn_id();
  // This is where competing sends are decided: both may pass the checks above, but while one holds
  // the turn the other gets the claim's error.
  auto claim = runtime_state_->try_claim_turn(conversation_id, turn_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto user_row = user_message_row(conversation_id, content, hidden, origin);
  co_return PreparedSend{std::move(row), std::move(*claim), std::move(turn_id), std::move(user_row),
                         std::move(origin)};
}

// Call it once the row is stored, since a store may still change the id sent here.
void ConversationService::announce_user_message(const PreparedSend& prepared) const {
  const db::MessageRow& row = prepared.user_row;
  // Stays null when the stored content is not an object or has no "content"; the announcement goes
  // out all the same.
  Json content(nullptr);
  if (auto parsed = common::json::parse(row.content); parsed && parsed->is_object()) {
    if (const auto it = parsed->find("content"); it != parsed->end()) content = std::move(*it);
  }
  Json data = Json::object();
  data["content"] = std::move(content);
  data["conversation_id"] = row.conversation_id;
  data["created_at"] = row.created_at;
  data["hidden"] = row.hidden;
  data["msg_id"] = row.id;
  data["position"] = "right";
  data["status"] = "finish";
  add_origin(data, prepared.origin);
  auto message = api_types::WebSocketMessage::make("message.userCreated", std::move(data));
  message.owner_id = prepared.row.user_id;
  broadcaster_->broadcast(std::move(message));
  // A hidden message has already been broadcast with its flag set; only the upsert event is
  // withheld.
  if (row.hidden) return;
  runtime_state_->events().publish(row.conversation_id, event::MessageUpserted{row});
}

// Makes a row of the text still being streamed, marked as work in progress, from a snapshot of the
// live state. Gives nothing when the conversation has no live segment.
std::optional<db::MessageRow> ConversationService::live_message_row(std::string_view conversation_id) const {
  auto segment = runtime_state_->live_text().snapshot(conversation_id);
  if (!segment) return std::nullopt;
  return text_segment_row(conversation_id, segment->msg_id, segment->created_at, segment->text,
                          common::MessageStatus::Work, false);
}

// The runtime summary is taken at the moment of the call, so the place of the call matters:
// answer_unstored calls it after the turn is completed, send_message_answer_first before the
// turn's start is posted.
api_types::conversation::SendMessageResponse ConversationService::send_message_response(
    std::string_view conversation_id, std::string msg_id, std::string turn_id) const {
  return {std::move(msg_id), std::move(turn_id), runtime_summary_for(conversation_id)};
}

}  // namespace mirbex::conversation
