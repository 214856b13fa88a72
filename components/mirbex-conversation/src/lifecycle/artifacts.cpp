// A conversation's artifacts: the stored cards of the scheduled-job and skill
// subsystems, plus the cron triggers older versions kept as messages, and the
// status change a client makes on a stored card.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/lifecycle.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

namespace {

using api_types::conversation::ConversationArtifactKind;
using api_types::conversation::ConversationArtifactStatus;

// The stored card a client may not change here: a confirmation card is
// decided through the cron confirmation endpoints, a deletion record is final.
std::optional<ConversationError> refusal_for(const db::ConversationArtifactRow& row) {
  // Cards of other kinds pass at once, without their payload being parsed.
  if (row.kind != common::ConversationArtifactKind::CronTrigger) return std::nullopt;
  const auto payload = common::json::parse(row.payload);
  // A payload that does not parse, or that is not an object, can carry neither marker, so it gives
  // no refusal.
  if (!payload || !payload->is_object()) return std::nullopt;
  // The presence of the key decides, not its value: {"confirmation": null} is refused too.
  if (payload->contains("confirmation")) {
    return ConversationError::bad_request(
        "A cron confirmation card cannot be changed here; approve or reject it through the cron "
        "confirmation endpoints");
  }
  const auto deleted = payload->find("deleted");
  // Only a boolean true counts; {"deleted": false} and {"deleted": "true"} leave the card
  // changeable. The type is tested first because get<bool>() throws on a value of another type.
  if (deleted != payload->end() && deleted->is_boolean() && deleted->get<bool>()) {
    return ConversationError::bad_request("A cron deletion record cannot be changed");
  }
  return std::nullopt;
}

}  // namespace

// Turns an old cron trigger message into the same response shape as a stored card, so that
// list_artifacts can mix the two. Content that is not JSON is the one failure; a missing job id
// just leaves cron_job_id empty.
std::expected<ConversationArtifactResponse, ConversationError> legacy_cron_trigger_to_artifact(
    const db::MessageRow& row) {
  auto payload = common::json::parse(row.content);
  if (!payload) {
    return std::unexpected(
        ConversationError::internal("Invalid legacy cron trigger payload JSON: " + payload.error()));
  }
  std::optional<std::string> cron_job_id;
  if (payload->is_object()) {
    auto member = payload->find("cron_job_id");
    // The second spelling is tried only when the first is absent. With {"cron_job_id": 7,
    // "cronJobId": "a"} the first is found, is not a string, and the id stays empty.
    if (member == payload->end()) member = payload->find("cronJobId");
    if (member != payload->end() && member->is_string()) cron_job_id = member->get<std::string>();
  }
  ConversationArtifactResponse out;
  // The prefix sets these ids apart from the bare message id. update_artifact does not strip it;
  // it hands the id it is given to the stored card lookup unchanged.
  out.id = std::string(kLegacyCronTriggerPrefix) + row.id;
  out.conversation_id = row.conversation_id;
  out.cron_job_id = std::move(cron_job_id);
  out.kind = ConversationArtifactKind::CronTrigger;
  out.status = ConversationArtifactStatus::Active;
  // The payload is moved out last, after the job id has been copied from it.
  out.payload = std::move(*payload);
  out.created_at = row.created_at;
  // The creation time of the message serves for both times.
  out.updated_at = row.created_at;
  return out;
}

// Ownership is settled before any card is read. Stored cards and converted messages are then
// gathered into one list and sorted together.
boost::asio::awaitable<std::expected<std::vector<ConversationArtifactResponse>, ConversationError>>
ConversationService::list_artifacts(std::string user_id, std::string conversation_id) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));

  auto stored = co_await conversation_repo_->list_artifacts(conversation_id);
  if (!stored) co_return std::unexpected(ConversationError(std::move(stored.error())));
  std::vector<ConversationArtifactResponse> out;
  out.reserve(stored->size());
  // One stored card that cannot be converted fails the whole listing, unlike the old messages
  // further down.
  for (auto& artifact : *stored) {
    auto response = row_to_artifact_response(std::move(artifact));
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }

  auto legacy = co_await conversation_repo_->list_legacy_cron_trigger_messages(conversation_id);
  if (!legacy) co_return std::unexpected(ConversationError(std::move(legacy.error())));
  for (const auto& message : *legacy) {
    // A legacy message that does not read is left out; the rest is listed.
    if (auto response = legacy_cron_trigger_to_artifact(message)) out.push_back(std::move(*response));
  }

  // Oldest first, with the id breaking ties, so the order does not depend on which source an entry
  // came from: (5, "b"), (5, "a"), (3, "c") are listed as c, a, b.
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  co_return out;
}

boost::asio::awaitable<std::expected<ConversationArtifactResponse, ConversationError>>
ConversationService::update_artifact(std::string user_id, std::string conversation_id,
                                     std::string artifact_id, ConversationArtifactStatus status) const {
  // user_id is copied here, not moved, because the broadcast at the end still needs it.
  auto row = co_await owned_conversation(conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));

  auto current = co_await conversation_repo_->get_artifact(conversation_id, artifact_id);
  if (!current) co_return std::unexpected(ConversationError(std::move(current.error())));
  // A card that is not found is not reported here; the update below then returns an empty row, and
  // that becomes the not-found error.
  if (const std::optional<db::ConversationArtifactRow>& found = *current; found.has_value()) {
    if (auto refusal = refusal_for(*found)) co_return std::unexpected(std::move(*refusal));
  }

  // The cast goes by number, so it holds only while both enums give every status the same value.
  auto status_text = enum_to_db(static_cast<common::ConversationArtifactStatus>(status));
  if (!status_text)
    co_return std::unexpected(ConversationError::internal("Failed to serialize artifact status"));
  auto updated = co_await conversation_repo_->update_artifact_status(conversation_id, artifact_id,
                                                                     std::move(*status_text), now());
  if (!updated) co_return std::unexpected(ConversationError(std::move(updated.error())));
  // Empty when the update matched no card, which also covers a card removed between the lookup and
  // this write.
  std::optional<db::ConversationArtifactRow>& changed = *updated;
  if (!changed.has_value()) co_return std::unexpected(ConversationError::artifact_not_found(artifact_id));

  auto response = row_to_artifact_response(std::move(*changed));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The message is written from the response before the response is moved out to the caller, so
  // clients and caller get the same card.
  auto message =
      api_types::WebSocketMessage::make("conversation.artifact", common::record::write_json(*response));
  // The card is the conversation owner's: only their clients are told.
  message.owner_id = std::move(user_id);
  broadcaster_->broadcast(std::move(message));
  co_return std::move(*response);
}

}  // namespace mirbex::conversation
