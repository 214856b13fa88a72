// The confirmation routes of /api/cron: the desktop approves or rejects a
// card an agent parked. The card's conversation must be the caller's (else
// 404, as a missing one); a card no longer pending answers 409 "CONFLICT",
// an approval past a one-off card's time 409 "CRON_CONFIRMATION_EXPIRED".
// No lock: the card's compare-and-set decides between racing requests.

#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/cron/routes.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::cron {

namespace {

namespace asio = boost::asio;
using ArtifactResponse = api_types::conversation::ConversationArtifactResponse;
using http::Result;
using http::RouteContext;

asio::awaitable<Result<ArtifactResponse>> approve_confirmation(
    CronRouterState state, RouteContext& ctx, api_types::cron::ResolveCronConfirmationRequest body) {
  const auto& user = auth::require_user(ctx);
  // Named first: GCC 12 destroys a temporary of a co_await expression twice.
  auto desktop = conversation::DecidedBy::desktop();
  std::optional<std::string> no_device;
  std::expected<ArtifactResponse, CronError> card;
  card = co_await state.cron_service->approve_confirmation_by(std::move(desktop), user.user_id,
                                                              std::move(body.conversation_id),
                                                              ctx.param("artifactId"), std::move(no_device));
  if (!card) co_return std::unexpected(card.error().to_api_error());
  co_return std::move(*card);
}

asio::awaitable<Result<ArtifactResponse>> reject_confirmation(
    CronRouterState state, RouteContext& ctx, api_types::cron::ResolveCronConfirmationRequest body) {
  const auto& user = auth::require_user(ctx);
  auto desktop = conversation::DecidedBy::desktop();
  std::expected<ArtifactResponse, CronError> card;
  card = co_await state.cron_service->reject_confirmation_by(
      std::move(desktop), user.user_id, std::move(body.conversation_id), ctx.param("artifactId"));
  if (!card) co_return std::unexpected(card.error().to_api_error());
  co_return std::move(*card);
}

}  // namespace

void cron_confirmation_routes(http::StateGroup<CronRouterState> group) {
  group.post("/api/cron/confirmations/{artifactId}/approve", approve_confirmation)
      .post("/api/cron/confirmations/{artifactId}/reject", reject_confirmation);
}

}  // namespace mirbex::cron
