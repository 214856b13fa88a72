// The handlers of /api/teams.

#include "log.hpp"
#include "mirbex/api_types/acp.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/team/routes.hpp"

namespace mirbex::team {

namespace {

namespace asio = boost::asio;
namespace ateam = api_types::team;
using http::Result;
using http::RouteContext;
using spdlog::level::warn;
using State = TeamRouterState;

// Used in this file only by list_teams, for the rows it leaves out of its answer; the other
// handlers hand their errors back to the client instead.
inline const common::ComponentLogger routes_logger{"mirbex_team::routes"};

// Turns the service's result into the route's: an error goes through to_api_error, a value is
// moved out unchanged. It takes an rvalue, so a handler can pass the co_await expression straight
// in. Handlers that need the value for a further step, or wrap it in Created, unpack the result
// themselves.
template <class T>
Result<T> answer(TeamResult<T>&& result) {
  if (!result) return std::unexpected(result.error().to_api_error());
  // The branch has to be chosen at compile time: for void, *result has no value to move, and the
  // other return would not compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// State is held by value in the coroutine's frame, but ctx is a reference, so the context must
// outlive the coroutine across its co_awaits. The same holds for every handler below.
asio::awaitable<Result<http::Created<ateam::TeamResponse>>> create_team(State state, RouteContext& ctx,
                                                                        ateam::CreateTeamRequest body) {
  const auto& user = auth::require_user(ctx);
  auto team = co_await state.service->create_team(user.user_id, std::move(body), true);
  if (!team) co_return std::unexpected(team.error().to_api_error());
  co_return http::Created<ateam::TeamResponse>{std::move(*team)};
}

// A failed read of the rows fails the whole request, while a single row that cannot be turned into
// a response is logged and left out. With three rows, the second holding invalid agents JSON, the
// client gets two teams and the log one warning. A user without teams gets an empty list, not an
// error.
asio::awaitable<Result<std::vector<ateam::TeamResponse>>> list_teams(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto rows = co_await state.service->deps().teams->list_teams_by_user(user.user_id);
  // The store's error is not a TeamError, so it is wrapped first and then mapped to an API error
  // as the service's own errors are.
  if (!rows) co_return std::unexpected(TeamError(std::move(rows.error())).to_api_error());
  std::vector<ateam::TeamResponse> out;
  out.reserve(rows->size());
  // One catalogue read for every agent of every team.
  const auto icons = co_await state.service->load_icon_catalogue();
  for (const auto& row : *rows) {
    auto team = Team::from_row(row);
    if (!team) {
      common::log_event(*routes_logger(), warn, "skipping team with invalid agents JSON",
                        {{"team_id", row.id}, {"error", team.error().to_string()}});
      continue;
    }
    // The team is handed over by move, which is why the warning below takes the id from row and
    // not from team. This form gets the icons passed in and is not awaited, unlike the
    // one-argument form in get_team.
    auto built = state.service->build_team_response(std::move(*team), icons);
    if (!built) {
      common::log_event(*routes_logger(), warn, "skipping team with build error",
                        {{"team_id", row.id}, {"error", built.error().to_string()}});
      continue;
    }
    out.push_back(std::move(*built));
  }
  co_return out;
}

// The team is loaded by its id together with the user's id, and an error there ends the request
// before any response is built.
asio::awaitable<Result<ateam::TeamResponse>> get_team(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  auto team = co_await state.service->load_owned_team(ctx.param("id"), user.user_id);
  if (!team) co_return std::unexpected(team.error().to_api_error());
  co_return answer(co_await state.service->build_team_response(std::move(*team)));
}

asio::awaitable<Result<>> remove_team(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  const std::string& id = ctx.param("id");
  auto removed = co_await state.service->remove_team(user.user_id, id);
  if (!removed) co_return std::unexpected(removed.error().to_api_error());
  // Reached only once the removal has succeeded, so a failed one is never announced.
  state.service->broadcast_team_removed(id, user.user_id);
  co_return Result<>{};
}

// The order matters: the name is checked before anything is read, the owner before anything is
// written, and the broadcast comes last, so that it never announces a name the store refused.
asio::awaitable<Result<>> rename_team(State state, RouteContext& ctx, ateam::RenameTeamRequest body) {
  const auto& user = auth::require_user(ctx);
  if (auto fits = common::bounds::check_name("name", body.name); !fits)
    co_return std::unexpected(fits.error());
  const std::string& id = ctx.param("id");
  // update_team below gets no user id, so this load is what ties the change to the team's owner;
  // the loaded team is not used otherwise.
  auto team = co_await state.service->load_owned_team(id, user.user_id);
  if (!team) co_return std::unexpected(team.error().to_api_error());
  db::UpdateTeamParams changes;
  // Copied, not moved, because the broadcast after the store still needs the name. No other field
  // of the changes is set here.
  changes.name = body.name;
  auto stored = co_await state.service->deps().teams->update_team(id, std::move(changes));
  if (!stored) co_return std::unexpected(TeamError(std::move(stored.error())).to_api_error());
  state.service->broadcast_team_renamed(id, body.name, user.user_id);
  co_return Result<>{};
}

asio::awaitable<Result<http::Created<ateam::TeamAgentResponse>>> add_agent(State state, RouteContext& ctx,
                                                                           ateam::AddAgentRequest body) {
  const auto& user = auth::require_user(ctx);
  if (auto fits = common::bounds::check_name("name", body.name); !fits)
    co_return std::unexpected(fits.error());
  auto added = co_await state.service->add_agent(ctx.param("id"), user.user_id, std::move(body));
  if (!added) co_return std::unexpected(added.error().to_api_error());
  // The route answers with the agent's response form, so the added agent goes through a second
  // awaited step, which can fail by itself.
  auto response = co_await state.service->build_agent_response(std::move(*added));
  if (!response) co_return std::unexpected(response.error().to_api_error());
  co_return http::Created<ateam::TeamAgentResponse>{std::move(*response)};
}

asio::awaitable<Result<>> remove_agent(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  // Mind the order of the ids: team, slot, user here, but user, team, slot in rename_agent. They
  // are passed on as text, so a swapped pair may well compile.
  auto removed = co_await state.service->remove_agent(ctx.param("id"), ctx.param("slot_id"), user.user_id);
  if (!removed) co_return std::unexpected(removed.error().to_api_error());
  co_return Result<>{};
}

asio::awaitable<Result<>> rename_agent(State state, RouteContext& ctx, ateam::RenameAgentRequest body) {
  const auto& user = auth::require_user(ctx);
  if (auto fits = common::bounds::check_name("name", body.name); !fits)
    co_return std::unexpected(fits.error());
  // The name is moved out of the body only here, after the check above has read it.
  co_return answer(co_await state.service->rename_agent(user.user_id, ctx.param("id"), ctx.param("slot_id"),
                                                        std::move(body.name)));
}

asio::awaitable<Result<ateam::TeamRunAckResponse>> send_message(State state, RouteContext& ctx,
                                                                ateam::SendTeamMessageRequest body) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->send_message(user.user_id, ctx.param("id"),
                                                        std::move(body.content), std::move(body.files)));
}

// Differs from send_message by the slot id, which names the one agent addressed.
asio::awaitable<Result<ateam::TeamRunAckResponse>> send_message_to_agent(
    State state, RouteContext& ctx, ateam::SendAgentMessageRequest body) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->send_message_to_agent(
      user.user_id, ctx.param("id"), ctx.param("slot_id"), std::move(body.content), std::move(body.files)));
}

asio::awaitable<Result<>> cancel_run(State state, RouteContext& ctx, ateam::CancelTeamRunRequest body) {
  const auto& user = auth::require_user(ctx);
  const std::string& id = ctx.param("id");
  // The service's cancel_run is not told who asks, so ownership is settled here first.
  // cancel_child_turn passes the user's id along and therefore needs no such load.
  auto team = co_await state.service->load_owned_team(id, user.user_id);
  if (!team) co_return std::unexpected(team.error().to_api_error());
  co_return answer(co_await state.service->cancel_run(id, ctx.param("team_run_id"), std::move(body)));
}

asio::awaitable<Result<>> cancel_child_turn(State state, RouteContext& ctx,
                                            ateam::CancelTeamChildTurnRequest body) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->cancel_child_turn(
      user.user_id, ctx.param("id"), ctx.param("team_run_id"), ctx.param("slot_id"), std::move(body.reason)));
}

asio::awaitable<Result<>> ensure_session(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->ensure_session(ctx.param("id"), user.user_id));
}

asio::awaitable<Result<>> stop_session(State state, RouteContext& ctx) {
  const auto& user = auth::require_user(ctx);
  co_return answer(co_await state.service->stop_session(ctx.param("id"), user.user_id));
}

asio::awaitable<Result<>> set_session_mode(State state, RouteContext& ctx,
                                           api_types::acp::SetModeRequest body) {
  const auto& user = auth::require_user(ctx);
  // The limit is counted in the unit given beside it, so the two must be changed together.
  if (auto fits = common::bounds::check_text("mode", body.mode, common::bounds::kMaxModeChars,
                                             common::bounds::Unit::Characters);
      !fits)
    co_return std::unexpected(fits.error());
  co_return answer(
      co_await state.service->set_session_mode(ctx.param("id"), user.user_id, std::move(body.mode)));
}

}  // namespace

// The names in braces must match the strings the handlers give to ctx.param; a mismatch is not
// caught at compile time. For example, a DELETE on /api/teams/7/agents/a2 reaches remove_agent
// with id "7" and slot_id "a2". Paths may repeat under different methods, as the session path does
// to start and stop.
void team_routes(http::StateGroup<TeamRouterState> group) {
  group.post("/api/teams", create_team)
      .get("/api/teams", list_teams)
      .get("/api/teams/{id}", get_team)
      .del("/api/teams/{id}", remove_team)
      .patch("/api/teams/{id}/name", rename_team)
      .post("/api/teams/{id}/agents", add_agent)
      .del("/api/teams/{id}/agents/{slot_id}", remove_agent)
      .patch("/api/teams/{id}/agents/{slot_id}/name", rename_agent)
      .post("/api/teams/{id}/messages", send_message)
      .post("/api/teams/{id}/agents/{slot_id}/messages", send_message_to_agent)
      .post("/api/teams/{id}/runs/{team_run_id}/cancel", cancel_run)
      .post("/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel", cancel_child_turn)
      .post("/api/teams/{id}/session", ensure_session)
      .del("/api/teams/{id}/session", stop_session)
      .post("/api/teams/{id}/session-mode", set_session_mode);
}

}  // namespace mirbex::team
