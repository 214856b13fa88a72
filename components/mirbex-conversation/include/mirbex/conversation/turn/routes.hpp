#pragma once
// The turn routes, behind authentication in the conversation route group:
//
//   POST /api/conversations/{id}/cancel  body {"turn_id": text}
//        200 {"success":true,"data":{"runtime": ConversationRuntimeSummary}}
//   POST /api/conversations/{id}/warmup  any body, ignored
//        200 {"success":true} once the conversation's agent is ready
//
// A cancel body that cannot be read is refused before anything is looked up
// (415, 413, 400 "Invalid JSON request body."). A conversation of another
// user answers exactly as a missing one (404 "Conversation {id} not found").
// A cancel of a turn that is not the running one is no error: the reply
// carries the current summary.

#include "mirbex/conversation/routes.hpp"

namespace mirbex::conversation {

void turn_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
