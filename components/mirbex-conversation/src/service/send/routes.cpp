// POST /api/conversations/{id}/messages.

#include "mirbex/auth/middleware.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::SendMessageRequest;
using api_types::conversation::SendMessageResponse;

// Accepted, not OK: the reply goes out before the agent's turn has started.
constexpr int kAccepted = 202;

// The sender comes from the request's context and the conversation from the path; the service
// checks that one owns the other. A refusal at any step becomes an API error, and a send stored or
// stopped before its store both answer with the same status.
asio::awaitable<http::Result<http::Response>> send_msg(ConversationRouterState state, http::RouteContext& ctx,
                                                       SendMessageRequest body) {
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  auto sent = co_await state.service->send_message_answer_first(user.user_id, std::move(id), std::move(body),
                                                                 state.task_manager);
  if (!sent) co_return std::unexpected(sent.error().to_api_error());
  co_return http::api_reply(api_types::ApiResponse<SendMessageResponse>::ok(std::move(*sent)), kAccepted);
}

}  // namespace

void send_routes(http::StateGroup<ConversationRouterState> group) {
  group.post("/api/conversations/{id}/messages", send_msg);
}

}  // namespace mirbex::conversation
