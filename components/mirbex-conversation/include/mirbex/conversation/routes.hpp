#pragma once
// The conversation routes of pending tool approvals, mounted behind
// authentication in the conversation route group:
//
//   GET  /api/conversations/{id}/confirmations                 200 [Confirmation] (empty without a running
//   agent) POST /api/conversations/{id}/confirmations/{callId}/confirm 200 {"success":true} GET
//   /api/conversations/{id}/approvals/check?action=...     200 {"approved": bool}
//
// A conversation of another user answers exactly as a missing one (404
// "Conversation {id} not found"). A confirm body that cannot be read is
// refused before the conversation is looked up (415, 413, 400 "Invalid JSON
// request body."); a blank action is refused with 400 "action must not be
// empty".

#include <memory>

#include "mirbex/conversation/service.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::conversation {

// The state of every conversation route.
struct ConversationRouterState {
  std::shared_ptr<ConversationService> service;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
};

void confirmation_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
