// The routes that delete and reset a conversation and read and change its
// artifacts.

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/conversation/lifecycle.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::ConversationArtifactResponse;
using api_types::conversation::UpdateConversationArtifactRequest;
using http::Result;
using http::RouteContext;
using State = ConversationRouterState;

// The user id comes from the authenticated request and the conversation id from the path; the
// service compares the two before it deletes anything.
asio::awaitable<Result<>> delete_one(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto done = co_await state.service->delete_conversation(user.user_id, ctx.param("id"));
  if (!done) co_return std::unexpected(done.error().to_api_error());
  co_return Result<>{};
}

// A conversation whose turn is still running is refused by the service's turn claim, and that
// refusal reaches the client as an API error.
asio::awaitable<Result<>> reset(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto done = co_await state.service->reset(user.user_id, ctx.param("id"));
  if (!done) co_return std::unexpected(done.error().to_api_error());
  co_return Result<>{};
}

// A conversation without artifacts gives an empty list, not an error.
asio::awaitable<Result<std::vector<ConversationArtifactResponse>>> list_artifacts(State state,
                                                                                  RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto listed = co_await state.service->list_artifacts(user.user_id, ctx.param("id"));
  if (!listed) co_return std::unexpected(listed.error().to_api_error());
  co_return std::move(*listed);
}

// Both ids come from the path; the body supplies nothing but the new status. The answer is the
// card as it stands after the change.
asio::awaitable<Result<ConversationArtifactResponse>> update_artifact(
    State state, RouteContext& ctx, UpdateConversationArtifactRequest body) {
  const auto& user = auth::require_user(ctx);
  auto changed = co_await state.service->update_artifact(user.user_id, ctx.param("id"),
                                                         ctx.param("artifactId"), body.status);
  if (!changed) co_return std::unexpected(changed.error().to_api_error());
  co_return std::move(*changed);
}

}  // namespace

// The names in braces must match the keys the handlers pass to ctx.param, "id" and "artifactId";
// renaming one side alone breaks the lookup.
void lifecycle_routes(http::StateGroup<ConversationRouterState> group) {
  group.del("/api/conversations/{id}", delete_one)
      .post("/api/conversations/{id}/reset", reset)
      .get("/api/conversations/{id}/artifacts", list_artifacts)
      .patch("/api/conversations/{id}/artifacts/{artifactId}", update_artifact);
}

}  // namespace mirbex::conversation
