#pragma once
// The /api/teams routes: the signed-in user's teams, their agents, messages
// to the lead or one agent, cancelling a run or one agent's turn, and the
// team's running session and permission mode. Every route works only on
// teams of the current user (another user's team is 403 "Forbidden.", an
// unknown one 404 with its id); team errors become replies through
// TeamError::to_api_error.
//
//   team_routes(routes.protected_group(TeamRouterState{service}));

#include <memory>

#include "mirbex/http/router.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team {

struct TeamRouterState {
  std::shared_ptr<TeamSessionService> service;
};

void team_routes(http::StateGroup<TeamRouterState> group);

}  // namespace mirbex::team
