#include "mirbex/ai_agent/routes/remote_agent_routes.hpp"

#include "mirbex/auth/middleware.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes/agent_result.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

namespace {

using http::Result;
using http::RouteContext;
using RemoteState = RemoteAgentRouterState;

asio::awaitable<Result<std::vector<ra::RemoteAgentListItem>>> list(RemoteState state, RouteContext& ctx) {
  auth::require_user(ctx);
  co_return agent_result(co_await state.service->list());
}

asio::awaitable<Result<http::Created<ra::RemoteAgentResponse>>> create(RemoteState state, RouteContext& ctx,
                                                                       ra::CreateRemoteAgentRequest body) {
  auth::require_user(ctx);
  auto created = co_await state.service->create(std::move(body));
  if (!created) co_return std::unexpected(agent_error_to_api_error(std::move(created.error())));
  co_return http::Created<ra::RemoteAgentResponse>{std::move(*created)};
}

asio::awaitable<Result<>> test_connection(RemoteState state, RouteContext& ctx,
                                          ra::TestRemoteAgentConnectionRequest body) {
  auth::require_user(ctx);
  co_return agent_result(co_await state.service->test_connection(std::move(body)));
}

asio::awaitable<Result<ra::RemoteAgentResponse>> get_one(RemoteState state, RouteContext& ctx) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return agent_result(co_await state.service->get(std::move(id)));
}

asio::awaitable<Result<ra::RemoteAgentResponse>> update(RemoteState state, RouteContext& ctx,
                                                        ra::UpdateRemoteAgentRequest body) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return agent_result(co_await state.service->update(std::move(id), std::move(body)));
}

asio::awaitable<Result<>> delete_one(RemoteState state, RouteContext& ctx) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return agent_result(co_await state.service->remove(std::move(id)));
}

asio::awaitable<Result<ra::HandshakeResponse>> handshake(RemoteState state, RouteContext& ctx) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return agent_result(co_await state.service->handshake(std::move(id)));
}

}  // namespace

void remote_agent_routes(http::StateGroup<RemoteAgentRouterState> group) {
  group.get("/api/remote-agents", list)
      .post("/api/remote-agents", create)
      .post("/api/remote-agents/test-connection", test_connection)
      .get("/api/remote-agents/{id}", get_one)
      .put("/api/remote-agents/{id}", update)
      .del("/api/remote-agents/{id}", delete_one)
      .post("/api/remote-agents/{id}/handshake", handshake);
}

}  // namespace mirbex::ai_agent
