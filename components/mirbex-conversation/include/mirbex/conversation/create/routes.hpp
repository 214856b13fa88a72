#pragma once
// The routes that start a conversation, behind authentication in the
// conversation route group:
//
//   POST /api/conversations        201 {"success":true,"data":ConversationResponse}
//   POST /api/conversations/clone  201, the body {"conversation": <the create body>}
//
// A body that cannot be read is refused before creation (415, 413, 400
// "Invalid JSON request body."). Settings that name programs to run are
// the server's own: they are dropped from what a client sends. For a client
// whose replies are masked, the transports of the reply's session MCP
// servers are masked (the stored conversation is not).

#include "mirbex/conversation/routes.hpp"

namespace mirbex::conversation {

void creation_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
