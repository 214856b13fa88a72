#pragma once
// Reading and changing stored conversations (query_routes, mounted behind
// authentication in the conversation route group):
//
//   GET   /api/conversations?cursor&limit&source&cron_job_id&pinned
//         200 {"items":[ConversationResponse],"total":n,"has_more":b}
//   GET   /api/conversations/{id}              200 ConversationResponse with "runtime"
//   GET   /api/conversations/{id}/associated   200 [ConversationResponse] (same workspace)
//   GET   /api/conversations/active-count      200 {"count":n} (live agent tasks of all users)
//   PATCH /api/conversations/{id}  {"name"?,"pinned"?,"model"?,"extra"?}  200 ConversationResponse
//
// A list page holds at most kConversationPageCap conversations (a limit of 0
// reads as 20; a larger one is refused with 400 "limit must be at most
// 1000"). A conversation of another user
// answers as a missing one. For a client whose replies are masked, the
// transports of the session MCP servers are masked; the stored rows never
// are.

#include <cstdint>

#include "mirbex/common/json.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/routes.hpp"

namespace mirbex::conversation {

void query_routes(http::StateGroup<ConversationRouterState> group);

// The largest list page.
inline constexpr std::uint32_t kConversationPageCap = 1000;

// One-level merge: when both are objects, each member of the patch replaces
// (or adds) the target's member of that key whole; otherwise nothing changes.
void merge_json(Json& target, const Json& patch);

// Makes "cron_job_id" and "cronJobId" hold the same text ("cron_job_id"
// wins when both are texts); true when it changed the value.
bool backfill_cron_job_id_alias(Json& extra);

// Brings an older extra's skill selection up to date: the legacy lists
// "enabled_skills", "exclude_builtin_skills" and "loaded_skills" are removed
// and, when "skills" is absent, it is computed from them and `auto_inject`
// as at creation. True when the change must be stored.
bool backfill_skills_if_missing(Json& extra, const std::vector<std::string>& auto_inject);

// Checks a non-empty text "workspace" of an object extra and stores it in
// the form the check gives back; other values pass unchanged.
std::expected<void, ConversationError> normalize_workspace_extra(Json& extra);

}  // namespace mirbex::conversation
