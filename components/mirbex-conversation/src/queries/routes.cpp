// The routes that read and change stored conversations.

#include "../routes/query.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/queries.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

// The reply of the active-count route.
struct ActiveCountResponse {
  std::uint64_t count = 0;
};
MIRBEX_RECORD_DECL(ActiveCountResponse);
MIRBEX_RECORD(ActiveCountResponse, MIRBEX_FIELD(count));

namespace {

namespace asio = boost::asio;
using api_types::conversation::ListConversationsQuery;
using api_types::conversation::UpdateConversationRequest;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;

bool masked(const RouteContext& ctx) { return auth::caller_kind(ctx.request()) == auth::CallerKind::Client; }

asio::awaitable<Result<common::PaginatedResult<ConversationResponse>>> list(State state, RouteContext& ctx) {
  const bool mask = masked(ctx);
  auto query = routes::query_of<ListConversationsQuery>(ctx);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto& user = auth::require_user(ctx);
  auto page = co_await state.service->list(user.user_id, std::move(*query));
  if (!page) co_return std::unexpected(page.error().to_api_error());
  if (mask) {
    for (auto& item : page->items) mask_session_mcp_servers(item);
  }
  co_return std::move(*page);
}

asio::awaitable<Result<ConversationResponse>> get_one(State state, RouteContext& ctx) {
  const bool mask = masked(ctx);
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  auto response = co_await state.service->get(user.user_id, std::move(id));
  if (!response) co_return std::unexpected(response.error().to_api_error());
  if (mask) mask_session_mcp_servers(*response);
  co_return std::move(*response);
}

asio::awaitable<Result<std::vector<ConversationResponse>>> associated(State state, RouteContext& ctx) {
  const bool mask = masked(ctx);
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  auto listed = co_await state.service->list_associated(user.user_id, std::move(id));
  if (!listed) co_return std::unexpected(listed.error().to_api_error());
  if (mask) {
    for (auto& item : *listed) mask_session_mcp_servers(item);
  }
  co_return std::move(*listed);
}

asio::awaitable<Result<ActiveCountResponse>> active_count(State state, RouteContext& ctx) {
  (void)auth::require_user(ctx);
  co_return ActiveCountResponse{state.task_manager->active_count()};
}

asio::awaitable<Result<ConversationResponse>> update(State state, RouteContext& ctx,
                                                     UpdateConversationRequest body) {
  const bool mask = masked(ctx);
  std::string id = ctx.param("id");
  const auto& user = auth::require_user(ctx);
  auto response =
      co_await state.service->update(user.user_id, std::move(id), std::move(body), state.task_manager);
  if (!response) co_return std::unexpected(response.error().to_api_error());
  if (mask) mask_session_mcp_servers(*response);
  co_return std::move(*response);
}

}  // namespace

void query_routes(http::StateGroup<ConversationRouterState> group) {
  group.get("/api/conversations", list)
      .get("/api/conversations/active-count", active_count)
      .get("/api/conversations/{id}", get_one)
      .patch("/api/conversations/{id}", update)
      .get("/api/conversations/{id}/associated", associated);
}

}  // namespace mirbex::conversation
