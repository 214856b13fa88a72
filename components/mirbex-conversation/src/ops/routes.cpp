/*
 * Serves the HTTP operations on one conversation: side questions, slash commands, usage, mode,
 * model and workspace browsing. Each handler takes the signed-in user from the request context,
 * passes the path's id and that user's id to the conversation service, and turns the outcome into
 * a route result through one shared helper. The handlers keep no state of their own; the service
 * comes in with the router state. Ownership is not decided here, so the user id must go along with
 * every service call.
 */
#include "mirbex/conversation/ops/routes.hpp"

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::acp::AgentModeResponse;
using api_types::acp::GetModelInfoResponse;
using api_types::acp::SetModelRequest;
using api_types::acp::SetModeRequest;
using api_types::acp::SideQuestionRequest;
using api_types::acp::SideQuestionResponse;
using api_types::acp::WorkspaceBrowseQuery;
using api_types::acp::WorkspaceEntry;
using api_types::agent_build_extra::SlashCommandItem;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;

// The service's answer as the route's result.
template <class T, class F = std::identity>
Result<std::decay_t<std::invoke_result_t<F, T>>> answer(std::expected<T, ConversationError> done,
                                                        F shape = {}) {
  // An error leaves through to_api_error before shape is touched, so a shape function only ever
  // sees a success value. With the default std::identity the value passes through unchanged and T
  // is the result type.
  if (!done) return std::unexpected(done.error().to_api_error());
  return shape(std::move(*done));
}

asio::awaitable<Result<SideQuestionResponse>> side_question(State state, RouteContext& ctx,
                                                            SideQuestionRequest body) {
  const auto& user = auth::require_user(ctx);
  co_return answer(
      co_await state.service->handle_side_question(ctx.param("id"), std::move(body), user.user_id));
}

asio::awaitable<Result<std::vector<SlashCommandItem>>> get_slash_commands(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->get_slash_commands(ctx.param("id"), user.user_id));
}

asio::awaitable<Result<Json>> get_usage(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  // A conversation without usage is a success with a JSON null body, not an error.
  co_return answer(co_await state.service->get_usage(ctx.param("id"), user.user_id),
                   [](std::optional<Json> usage) { return usage ? std::move(*usage) : Json(nullptr); });
}

asio::awaitable<Result<AgentModeResponse>> get_mode(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->get_mode(ctx.param("id"), user.user_id));
}

asio::awaitable<Result<AgentModeResponse>> set_mode(State state, RouteContext& ctx, SetModeRequest body) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->set_mode(ctx.param("id"), std::move(body.mode), user.user_id));
}

asio::awaitable<Result<GetModelInfoResponse>> get_model(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  // The optional is kept inside the response, so a missing model still answers with the
  // GetModelInfoResponse wrapper.
  co_return answer(co_await state.service->get_model(ctx.param("id"), user.user_id),
                   [](std::optional<api_types::acp::ModelInfoPayload> model) {
                     return GetModelInfoResponse{std::move(model)};
                   });
}

asio::awaitable<Result<GetModelInfoResponse>> set_model(State state, RouteContext& ctx,
                                                        SetModelRequest body) {
  const auto& user = auth::require_user(ctx);
  // Unlike the read, a successful change yields a model payload and not an optional one; it is
  // wrapped so that both model routes answer with the same type.
  co_return answer(
      co_await state.service->set_model(ctx.param("id"), std::move(body.model_id), user.user_id),
      [](api_types::acp::ModelInfoPayload model) { return GetModelInfoResponse{std::move(model)}; });
}

asio::awaitable<Result<std::vector<WorkspaceEntry>>> browse_workspace(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  // The query string is read before the service is called, so a malformed one is refused without
  // any conversation lookup.
  auto query = common::record::read_query<WorkspaceBrowseQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Bad request."));
  co_return answer(
      co_await state.service->browse_workspace(ctx.param("id"), std::move(*query), user.user_id));
}

}  // namespace

void operation_routes(http::StateGroup<ConversationRouterState> group) {
  // The handlers read the id with ctx.param("id"), so the placeholder in each path must keep that
  // name. Mode and model share one path between reading and changing, told apart by GET and PUT.
  group.post("/api/conversations/{id}/side-question", side_question)
      .get("/api/conversations/{id}/slash-commands", get_slash_commands)
      .get("/api/conversations/{id}/usage", get_usage)
      .get("/api/conversations/{id}/mode", get_mode)
      .put("/api/conversations/{id}/mode", set_mode)
      .get("/api/conversations/{id}/model", get_model)
      .put("/api/conversations/{id}/model", set_model)
      .get("/api/conversations/{id}/workspace", browse_workspace);
}

}  // namespace mirbex::conversation
