/*
 * Serves the /api/agents endpoints by passing each request to the agent service and turning its
 * result into an HTTP result. Each handler calls auth::require_user before it touches the service.
 * Agent metadata in a reply goes through shown_to, which is given the kind of caller, while other
 * replies go out through agent_result or as the service returned them. AgentState is taken by
 * value, so the handler's coroutine keeps its own copy while it waits for the service.
 */
#include "mirbex/ai_agent/routes/agent_routes.hpp"

#include "mirbex/http/typed_route.hpp"
#include "routes/agent_result.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

namespace {

using http::Result;
using http::RouteContext;
using AgentState = AgentRouterState;

CallerKind caller_of(const RouteContext& ctx) { return auth::caller_kind(ctx.request()); }

// Common ending of the handlers that reply with one agent. A service error is mapped by
// agent_result and returned at once, so shown_to sees only real entries; shown_to can fail too,
// and its error then becomes the reply.
Result<AgentMetadata> shown(const RouteContext& ctx, std::expected<AgentMetadata, AgentError> result) {
  auto agent = agent_result(std::move(result));
  if (!agent) return agent;
  return shown_to(std::move(*agent), caller_of(ctx));
}

// Moves each agent out, passes it through shown_to and puts the result back in the same slot, so
// order and length are kept. One failure makes the whole reply an error instead of a shorter list.
Result<std::vector<AgentMetadata>> shown_list(const RouteContext& ctx, std::vector<AgentMetadata> agents) {
  const CallerKind caller = caller_of(ctx);
  for (auto& agent : agents) {
    auto one = shown_to(std::move(agent), caller);
    if (!one) return std::unexpected(std::move(one.error()));
    agent = std::move(*one);
  }
  return agents;
}

asio::awaitable<Result<std::vector<AgentMetadata>>> list_agents(AgentState state, RouteContext& ctx) {
  // Comes first here and in the other handlers, so that the user check precedes any work by the
  // service. Its result is not used.
  auth::require_user(ctx);
  co_return shown_list(ctx, co_await state.service->list_agents());
}

asio::awaitable<Result<std::vector<AgentMetadata>>> refresh_agents(AgentState state, RouteContext& ctx) {
  auth::require_user(ctx);
  co_return shown_list(ctx, co_await state.service->refresh_agents());
}

asio::awaitable<Result<std::vector<AgentDiagnostic>>> list_agent_diagnostics(AgentState state,
                                                                             RouteContext& ctx) {
  auth::require_user(ctx);
  // An ordinary call without co_await, so the handler does not suspend while the service gathers
  // the diagnostics.
  auto diagnostics = state.service->list_agent_diagnostics();
  const CallerKind caller = caller_of(ctx);
  for (auto& diagnostic : diagnostics) {
    // Only the agent inside the diagnostic is replaced; its other contents go out as the service
    // gave them. As in shown_list, one error fails the entire reply.
    auto one = shown_to(std::move(diagnostic.agent), caller);
    if (!one) co_return std::unexpected(std::move(one.error()));
    diagnostic.agent = std::move(*one);
  }
  co_return diagnostics;
}

asio::awaitable<Result<api_types::acp::AcpHealthCheckResponse>> health_check(
    AgentState state, RouteContext& ctx, api_types::acp::AcpHealthCheckRequest body) {
  auth::require_user(ctx);
  co_return state.service->acp_health_check(body.backend);
}

asio::awaitable<Result<ProviderHealthCheckResponse>> provider_health_check(AgentState state,
                                                                           RouteContext& ctx,
                                                                           ProviderHealthCheckRequest body) {
  auth::require_user(ctx);
  // The reply holds no AgentMetadata, so it needs only the error mapping of agent_result and not
  // the caller's kind.
  co_return agent_result(co_await state.service->provider_health_check(std::move(body)));
}

asio::awaitable<Result<AgentMetadata>> set_agent_enabled(AgentState state, RouteContext& ctx,
                                                         api_types::custom_agent::SetEnabledRequest body) {
  auth::require_user(ctx);
  // Taken from the `{id}` part of the route pattern; the name must match the one used in
  // agent_routes.
  std::string id = ctx.param("id");
  co_return shown(ctx, co_await state.service->set_agent_enabled(std::move(id), body.enabled));
}

asio::awaitable<Result<AgentMetadata>> update_builtin_launch(AgentState state, RouteContext& ctx,
                                                             BuiltinAgentOverrideRequest body) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  // The caller's kind is used twice: the service gets it along with the override, and shown uses
  // it again for the reply.
  co_return shown(ctx, co_await state.service->update_builtin_agent_launch(std::move(id), std::move(body),
                                                                           caller_of(ctx)));
}

asio::awaitable<Result<AgentMetadata>> create_custom(AgentState state, RouteContext& ctx,
                                                     CustomAgentUpsertRequest body) {
  auth::require_user(ctx);
  // Unlike the two update handlers, this one does not pass the caller's kind to the service; it
  // matters only for the reply.
  co_return shown(ctx, co_await state.service->create_custom_agent(std::move(body)));
}

asio::awaitable<Result<AgentMetadata>> update_custom(AgentState state, RouteContext& ctx,
                                                     CustomAgentUpsertRequest body) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return shown(
      ctx, co_await state.service->update_custom_agent(std::move(id), std::move(body), caller_of(ctx)));
}

asio::awaitable<Result<DeleteCustomAgentResponse>> delete_custom(AgentState state, RouteContext& ctx) {
  auth::require_user(ctx);
  std::string id = ctx.param("id");
  co_return agent_result(co_await state.service->delete_custom_agent(std::move(id)));
}

asio::awaitable<Result<TryConnectCustomAgentResponse>> try_connect_custom(AgentState state, RouteContext& ctx,
                                                                          TryConnectCustomAgentRequest body) {
  auth::require_user(ctx);
  co_return agent_result(co_await state.service->try_connect_custom_agent(std::move(body)));
}

}  // namespace

// Binds paths and methods to the handlers above. Patterns with `{id}` must keep that name, because
// the handlers read it through ctx.param. Under /api/agents/custom/ the `{id}` routes use PUT and
// DELETE and try-connect uses POST, so the fixed word is not taken for an id.
void agent_routes(http::StateGroup<AgentRouterState> group) {
  group.get("/api/agents", list_agents)
      .get("/api/agents/diagnostics", list_agent_diagnostics)
      .post("/api/agents/refresh", refresh_agents)
      .post("/api/agents/health-check", health_check)
      .post("/api/agents/provider-health-check", provider_health_check)
      .patch("/api/agents/{id}/enabled", set_agent_enabled)
      .put("/api/agents/{id}/launch-config", update_builtin_launch)
      .post("/api/agents/custom", create_custom)
      .put("/api/agents/custom/{id}", update_custom)
      .del("/api/agents/custom/{id}", delete_custom)
      .post("/api/agents/custom/try-connect", try_connect_custom);
}

}  // namespace mirbex::ai_agent
