/*
 * Turns a message sent inside a team into a stored chat row and, when an agent sent it, into a
 * WebSocket event as well. A request first passes a visibility check, then gets its id, becomes a
 * row and goes through the store; only after a successful insert is it broadcast and logged as
 * projected. The dedupe key, when set, serves as the message id and selects the insert that checks
 * for an existing row. A store error or a duplicate ends the call before any event goes out.
 */
#include "mirbex/team/message_projection.hpp"

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/team/events.hpp"

namespace mirbex::team {

namespace asio = boost::asio;

namespace {

// Gives an explicit JSON null for a missing value, so the key stays present in both the stored
// content and the event.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

void log_projection(std::string_view message, const TeamProjectionRequest& request,
                    std::string_view event_name, std::string_view outcome) {
  common::log_event(*projection_logger(), spdlog::level::info, message,
                    {{"team_id", request.team_id},
                     {"slot_id", request.slot_id},
                     {"conversation_id", request.conversation_id},
                     {"event_name", event_name},
                     {"outcome", outcome}});
}

}  // namespace

TeamProjectionRequest TeamProjectionRequest::user_visible(std::string team_id, std::string slot_id,
                                                          std::string conversation_id, std::string text,
                                                          std::vector<std::string> files) {
  // Sets the sender to the user, which makes `project` read `user_message_visible`, and turns on
  // the removal of system notes from the stored text.
  TeamProjectionRequest request;
  request.team_id = std::move(team_id);
  request.slot_id = std::move(slot_id);
  request.conversation_id = std::move(conversation_id);
  request.text = std::move(text);
  request.files = std::move(files);
  request.source = TeamProjectionUser{};
  request.user_message_visible = true;
  request.strip_system_notes = true;
  return request;
}

TeamMessageProjection::TeamMessageProjection(std::shared_ptr<TeamProjectionMessageStore> store,
                                             std::shared_ptr<realtime::EventBroadcaster> events,
                                             std::optional<std::string> owner_id)
    : store_(std::move(store)), events_(std::move(events)), owner_id_(std::move(owner_id)) {}

TeamResult<db::MessageRow> TeamMessageProjection::build_message_row(const TeamProjectionRequest& request,
                                                                    std::string message_id,
                                                                    std::int64_t created_at) {
  Json content = Json::object();
  db::MessageRow row;
  if (const auto* agent = std::get_if<TeamProjectionAgent>(&request.source)) {
    content["content"] = request.text;
    content["sender_backend"] = text_or_null(agent->sender_backend);
    content["sender_conversation_id"] = text_or_null(agent->sender_conversation_id);
    content["sender_name"] = agent->from_name;
    content["teammate_message"] = true;
    row.position = common::MessagePosition::Left;
  } else {
    // Only text that is not from an agent can be stripped; an agent's text is stored as given,
    // whatever `strip_system_notes` says.
    content["content"] =
        request.strip_system_notes ? visibility::strip_system_notes(request.text) : request.text;
    row.position = common::MessagePosition::Right;
  }
  // Both id fields get the same value; the copy must come first because the `msg_id` line moves
  // `message_id` away. A dedupe key of "k1" gives `id` "k1" and `msg_id` "k1".
  row.id = message_id;
  row.conversation_id = request.conversation_id;
  row.msg_id = std::move(message_id);
  row.type = "text";
  row.content = common::json::to_text(content);
  row.status = common::MessageStatus::Finish;
  row.hidden = request.hidden;
  row.created_at = created_at;
  return row;
}

asio::awaitable<TeamResult<ProjectedTeamMessage>> TeamMessageProjection::project(
    TeamProjectionRequest request) {
  // Points into `request`, which lives in the coroutine's frame, so it stays valid across the
  // awaits below as long as `request.source` is not reassigned or moved from.
  const auto* agent = std::get_if<TeamProjectionAgent>(&request.source);
  const bool visible = agent != nullptr ? request.agent_message_visible : request.user_message_visible;
  if (!visible) {
    log_projection("Team message projection skipped by visibility policy", request, "", "skipped");
    co_return ProjectedSkipped{};
  }
  std::string message_id = request.dedupe_key ? *request.dedupe_key : store_->mint_message_id();
  auto row = build_message_row(request, message_id, common::now_ms());
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (request.dedupe_key) {
    // The duplicate check and the insert in one step of the store.
    auto stored = co_await store_->insert_projected_message_once(*row, owner_id_);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // The check above covers a store error; a filled inner optional is the row that was already
    // there. An empty one means that this call inserted the row, and control goes on to the
    // broadcast.
    if (*stored) {
      log_projection("Team message projection deduped", request, events::kTeammateMessage,
                     "already_projected");
      auto& existing_row = **stored;
      // Callers get the id of the earlier message, taken from `msg_id` or, when that is not set,
      // from the row's own `id`.
      std::string existing = existing_row.msg_id ? *existing_row.msg_id : existing_row.id;
      co_return ProjectedAlreadyProjected{std::move(existing)};
    }
  } else {
    auto inserted = co_await store_->insert_projected_message(*row, owner_id_);
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  }
  // A user's message is stored and logged but sends no event from here.
  if (agent != nullptr) {
    Json data = {{"team_id", request.team_id},
                 {"slot_id", request.slot_id},
                 {"conversation_id", request.conversation_id},
                 {"msg_id", message_id},
                 {"content", request.text},
                 {"from_slot_id", agent->from_slot_id},
                 {"from_name", agent->from_name},
                 {"teammate_message", true},
                 {"sender_backend", text_or_null(agent->sender_backend)},
                 {"sender_conversation_id", text_or_null(agent->sender_conversation_id)}};
    auto message = api_types::WebSocketMessage::make(events::kTeammateMessage, std::move(data));
    message.owner_id = owner_id_;
    events_->broadcast(std::move(message));
  }
  log_projection("Team message projected", request,
                 agent != nullptr ? events::kTeammateMessage : "message.stream", "inserted");
  co_return ProjectedInserted{std::move(message_id)};
}

}  // namespace mirbex::team
