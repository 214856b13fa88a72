/*
 * Serves the confirmation and approval endpoints of a conversation and mounts the conversation
 * route groups on one router. A handler takes its ids from the path and the user from the request
 * context, then awaits the service, which checks that the conversation belongs to that user.
 * Service errors pass through to_api_error on the way out. conversation_routes is the entry that
 * calls the group functions, confirmation_routes among them.
 */
#include "mirbex/conversation/routes.hpp"

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/create/routes.hpp"
#include "mirbex/conversation/lifecycle.hpp"
#include "mirbex/conversation/ops/routes.hpp"
#include "mirbex/conversation/queries.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/turn/routes.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes/query.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::confirmation::ConfirmRequest;
using api_types::conversation::ApprovalCheckQuery;
using api_types::conversation::ApprovalCheckResponse;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;

asio::awaitable<Result<std::vector<common::Confirmation>>> list_confirmations(State state,
                                                                              RouteContext& ctx) {
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  // The conversation id goes before the user id here, while the message calls take the user first;
  // both are strings, so a swap would still compile.
  auto listed = co_await state.service->list_confirmations(std::move(id), user.user_id);
  if (!listed) co_return std::unexpected(listed.error().to_api_error());
  co_return std::move(*listed);
}

// Answers the call named in the path with the request body; success carries no value.
asio::awaitable<Result<>> confirm(State state, RouteContext& ctx, ConfirmRequest body) {
  std::string id = ctx.param("id");
  std::string call_id = ctx.param("callId");
  const auto& user = auth::require_user(ctx);
  auto done =
      co_await state.service->confirm(std::move(id), user.user_id, std::move(call_id), std::move(body));
  if (!done) co_return std::unexpected(done.error().to_api_error());
  co_return Result<>{};
}

asio::awaitable<Result<ApprovalCheckResponse>> check_approval(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  auto query = routes::query_of<ApprovalCheckQuery>(ctx);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // Trimming serves this test alone: an action of two spaces is refused, while one with spaces
  // around a word goes on to the service with them kept.
  if (common::trim_white_space(query->action).empty()) {
    co_return std::unexpected(common::ApiError::BadRequest("action must not be empty"));
  }
  const auto& user = auth::require_user(ctx);
  auto approved = co_await state.service->check_approval(
      std::move(id), user.user_id, std::move(query->action), std::move(query->command_type));
  if (!approved) co_return std::unexpected(approved.error().to_api_error());
  co_return ApprovalCheckResponse{*approved};
}

}  // namespace

// A new group of conversation endpoints has to be called from here to be mounted with the others.
void conversation_routes(http::StateGroup<ConversationRouterState> group) {
  creation_routes(group);
  confirmation_routes(group);
  message_routes(group);
  send_routes(group);
  turn_routes(group);
  operation_routes(group);
  query_routes(group);
  lifecycle_routes(group);
}

void confirmation_routes(http::StateGroup<ConversationRouterState> group) {
  // The names in braces must match the strings the handlers pass to ctx.param, callId included.
  group.get("/api/conversations/{id}/confirmations", list_confirmations)
      .post("/api/conversations/{id}/confirmations/{callId}/confirm", confirm)
      .get("/api/conversations/{id}/approvals/check", check_approval);
}

}  // namespace mirbex::conversation
