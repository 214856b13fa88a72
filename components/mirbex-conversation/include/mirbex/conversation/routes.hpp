#pragma once
// The conversation REST surface, mounted behind authentication as one route
// group bound to ConversationRouterState (conversation_routes). Every
// conversation-scoped route answers a conversation of another user exactly as
// a missing one (404 "Conversation {id} not found"); a JSON body that cannot
// be read is refused before any work (415, 413, 400 "Invalid JSON request
// body."), and so is a query string that does not decode into the route's
// query (400 "Invalid query string."). A method the group does not list for a
// path is 405, a path it does not list 404 (the route tree's error envelope
// writes both).
//
// Pending tool approvals (confirmation_routes):
//
//   GET  /api/conversations/{id}/confirmations                 200 [Confirmation] (empty without a
//                                                              running agent)
//   POST /api/conversations/{id}/confirmations/{callId}/confirm 200 {"success":true}
//   GET  /api/conversations/{id}/approvals/check?action=...     200 {"approved": bool}
//
// A blank action is refused with 400 "action must not be empty".
//
// Stored messages (message_routes):
//
//   GET /api/conversations/{id}/messages?page&page_size&order&content_mode
//       200 {"items":[MessageResponse],"total":n,"has_more":b}
//   GET /api/conversations/{id}/messages/{messageId}   200 MessageResponse (never compacted)
//   GET /api/messages/search?keyword&page&page_size
//       200 {"items":[MessageSearchItem],"total":n,"has_more":b}
//
// Pages count from 1 (0 reads as 1); a page size of 0 reads as the default
// (50 for the list, 20 for the search) and one above 200 as 200. A blank
// keyword is 400 "keyword must not be empty"; "%" and "_" in it match any
// text. For a client whose replies are masked, the session MCP transports of
// the search hits' conversations are masked.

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

// The whole conversation REST surface: creation, approvals, messages (and
// the sending and turn routes).
void conversation_routes(http::StateGroup<ConversationRouterState> group);

void confirmation_routes(http::StateGroup<ConversationRouterState> group);
void message_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
