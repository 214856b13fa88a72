#pragma once
// The routes of the operations on a conversation's live agent, mounted behind
// authentication in the conversation route group:
//
//   POST /api/conversations/{id}/side-question   {"question"}   200 {"status", "answer"?}
//   GET  /api/conversations/{id}/slash-commands                 200 [SlashCommandItem]
//   GET  /api/conversations/{id}/usage                          200 the last usage report or null
//   GET  /api/conversations/{id}/mode                           200 {"mode", "initialized"}
//   PUT  /api/conversations/{id}/mode            {"mode"}       200 {"mode", "initialized"}
//   GET  /api/conversations/{id}/model                          200 {"model_info"}
//   PUT  /api/conversations/{id}/model           {"model_id"}   200 {"model_info"}
//   GET  /api/conversations/{id}/workspace?path=&search=        200 [{"name", "type"}]
//
// None starts an agent: without a live one they answer 404 "No active agent
// for this conversation" (the workspace listing needs none). A conversation
// of another user answers as a missing one.

#include "mirbex/conversation/routes.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::conversation {

void operation_routes(http::StateGroup<ConversationRouterState> group);

}  // namespace mirbex::conversation
