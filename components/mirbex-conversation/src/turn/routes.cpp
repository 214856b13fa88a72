/*
 * Exposes cancel and warmup of a conversation as two POST routes over the conversation service.
 * Both handlers take the conversation id from the path and the user from the authenticated
 * request, then await the service with the router state's task manager. A service error is turned
 * into an API error on the way out.
 */
#include "mirbex/conversation/turn/routes.hpp"

#include "mirbex/api_types/conversation.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::CancelConversationRequest;
using api_types::conversation::CancelConversationResponse;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;

asio::awaitable<Result<CancelConversationResponse>> cancel(State state, RouteContext& ctx,
                                                           CancelConversationRequest body) {
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  // A turn id that is not the active one stops nothing and is no error: the reply then simply
  // carries the current runtime summary.
  auto summary = co_await state.service->cancel(user.user_id, std::move(id), std::move(body.turn_id),
                                                state.task_manager);
  if (!summary) co_return std::unexpected(summary.error().to_api_error());
  co_return CancelConversationResponse{std::move(*summary)};
}

asio::awaitable<Result<>> warmup(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  auto warmed = co_await state.service->warmup(user.user_id, std::move(id), state.task_manager);
  if (!warmed) co_return std::unexpected(warmed.error().to_api_error());
  co_return Result<>{};
}

}  // namespace

void turn_routes(http::StateGroup<ConversationRouterState> group) {
  group.post("/api/conversations/{id}/cancel", cancel).post("/api/conversations/{id}/warmup", warmup);
}

}  // namespace mirbex::conversation
