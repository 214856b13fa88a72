/*
 * Serves the two POST routes that create a conversation, one directly and one through the clone
 * request. Both handlers take the user from the context, strip server-only settings from the
 * extra, await the service and pass its result to created_reply, which builds the answer.
 */
#include "mirbex/conversation/create/routes.hpp"

#include "mirbex/auth/middleware.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::CloneConversationRequest;
using api_types::conversation::ConversationResponse;
using api_types::conversation::CreateConversationRequest;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;
using Reply = Result<http::Created<ConversationResponse>>;

// Errors become API errors before the response is touched. Session servers are masked only for
// callers of kind Client; other callers get them as the service returned them.
Reply created_reply(std::expected<ConversationResponse, ConversationError> created, const RouteContext& ctx) {
  if (!created) return std::unexpected(created.error().to_api_error());
  if (auth::caller_kind(ctx.request()) == auth::CallerKind::Client) mask_session_mcp_servers(*created);
  return http::Created<ConversationResponse>{std::move(*created)};
}

asio::awaitable<Reply> create_conversation(State state, RouteContext& ctx, CreateConversationRequest body) {
  const auto& user = auth::require_user(ctx);
  // Must run before the service call, which takes over the body with whatever its extra still
  // holds.
  create::strip_server_only_settings(body.extra);
  auto created = co_await state.service->create(user.user_id, std::move(body));
  co_return created_reply(std::move(created), ctx);
}

asio::awaitable<Reply> clone_conversation(State state, RouteContext& ctx, CloneConversationRequest body) {
  const auto& user = auth::require_user(ctx);
  // The settings sit one level deeper here, in the nested conversation, which is the only part
  // passed on.
  create::strip_server_only_settings(body.conversation.extra);
  auto created = co_await state.service->clone_create(user.user_id, std::move(body.conversation));
  co_return created_reply(std::move(created), ctx);
}

}  // namespace

void creation_routes(http::StateGroup<ConversationRouterState> group) {
  group.post("/api/conversations", create_conversation).post("/api/conversations/clone", clone_conversation);
}

}  // namespace mirbex::conversation
