#pragma once
// Ending, emptying and the cards of a conversation, mounted behind
// authentication in the conversation route group (lifecycle_routes):
//
//   DELETE /api/conversations/{id}                          200 {"success":true}
//   POST   /api/conversations/{id}/reset                    200 {"success":true}
//   GET    /api/conversations/{id}/artifacts                200 [ConversationArtifactResponse]
//   PATCH  /api/conversations/{id}/artifacts/{artifactId}   {"status"}  200 ConversationArtifactResponse
//
// A conversation of another user answers as a missing one (404). A reset
// while a turn runs is 409 "conversation {id} is already running". A cron
// confirmation card or deletion record cannot be changed here (400); a legacy
// cron trigger ("legacy-cron-trigger:<message id>") has no stored card and
// answers 404 "Artifact {id} not found".

#include <expected>
#include <string_view>

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::conversation {

void lifecycle_routes(http::StateGroup<ConversationRouterState> group);

// The id prefix of a cron trigger kept as a message row.
inline constexpr std::string_view kLegacyCronTriggerPrefix = "legacy-cron-trigger:";

// A message row of type "cron_trigger" as an active cron trigger card;
// Internal "Invalid legacy cron trigger payload JSON: ..." when its content
// is not JSON.
std::expected<api_types::conversation::ConversationArtifactResponse, ConversationError>
legacy_cron_trigger_to_artifact(const db::MessageRow& row);

}  // namespace mirbex::conversation
