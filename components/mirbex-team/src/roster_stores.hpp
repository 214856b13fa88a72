#pragma once
// The stored roster of a team: every change of a team's stored agent list
// (and of its row, where a team is made or removed), what takes back what a
// change made and did not keep, and the start's sweep of the conversations
// that name a team which does not hold them. One room (roster_stores.cpp);
// the service's roster operations (roster.cpp, service_teams.cpp) only pick
// the change and run it:
//
//   auto step = roster::spawned_slot(service, team_id, std::move(input));
//   TeamResult<TeamAgent> stored;
//   stored = co_await roster::under_roster(service, team_id, std::move(step));
//
// under_roster takes the team's roster lock (the wait for it is cut by a
// stop), then runs the change's parts:
// - ready: what waits before the store, a conversation's creation or the
//   agents' kills, cut by a stop as any wait;
// - store: the store writes alone (a few rows), run to their end
//   (common::async::to_the_end) once ready succeeded, so that a stop never
//   parts a conversation from its place in the list;
// - undo: run whole whenever the change did not succeed (ready failed or
//   was cut, the store could not be written, a cancel between the two):
//   takes back what ready made and the store did not keep: a conversation
//   it created given back whole, with the temporary workspace folder its
//   creation made (the port's take_back_team_conversation), one it adopted
//   released from the team. A conversation cut in the middle of its
//   creation is found by the new slot's id in its binding. Every part finds
//   what the others made in a record they share.
// So a team's stop waits behind nothing but the store writes, and every
// conversation that names a team is in its list or gone, however a stop,
// a removal or a full disk lands.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/api_types/team.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/team/error.hpp"
#include "mirbex/team/provisioning.hpp"
#include "mirbex/team/service.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team::roster {

// One change of a team's roster (see the top of this file).
template <class T>
struct Step {
  // None: nothing waits before the store.
  std::optional<boost::asio::awaitable<TeamResult<void>>> ready;
  boost::asio::awaitable<TeamResult<T>> store;
  // None: nothing to take back.
  std::optional<boost::asio::awaitable<void>> undo;
};

namespace detail {

template <class T>
boost::asio::awaitable<TeamResult<T>> ready_then_store(
    std::optional<boost::asio::awaitable<TeamResult<void>>> ready,
    boost::asio::awaitable<TeamResult<T>> store) {
  if (ready) {
    TeamResult<void> made;
    made = co_await std::move(*ready);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  co_return co_await common::async::to_the_end(std::move(store));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<TeamResult<T>> under_roster(std::shared_ptr<TeamSessionService> service,
                                                   std::string team_id, Step<T> step) {
  auto lock = service->roster_lock(team_id);
  common::async::Mutex::Guard guard;
  guard = co_await lock->lock();
  auto changing = detail::ready_then_store<T>(std::move(step.ready), std::move(step.store));
  if (!step.undo) co_return co_await std::move(changing);
  const auto failed = [](const TeamResult<T>& result) { return !result.has_value(); };
  co_return co_await common::async::or_taken_back(std::move(changing), std::move(*step.undo), failed);
}

// ---- the changes

// The spawn tool's new teammate: the team read again (a spawn of the same
// name stored meanwhile is refused, as is one past the most teammates a
// team holds), its conversation created, then its place in the list.
Step<TeamAgent> spawned_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                             NewAgentProvisioning input);
// The team routes' add: the owner check, the most teammates, the model
// offered, the conversation created, then its place in the list.
Step<TeamAgent> added_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                           std::string user_id, api_types::team::AddAgentRequest request);
// The slot out of the list, then its conversation deleted (a list that
// cannot be written keeps both).
Step<TeamAgent> removed_slot(std::shared_ptr<TeamSessionService> service, std::string team_id,
                             std::string slot_id, std::string owner);
// A slot's new name, unique in the team (compared normalised).
Step<void> renamed_slot(std::shared_ptr<TeamSessionService> service, std::string user_id, std::string team_id,
                        std::string slot_id, std::string new_name);
// A new team: every slot's conversation created or adopted in order (the
// first slot the lead), then the row.
Step<Team> new_team(std::shared_ptr<TeamSessionService> service, std::string user_id, Team team,
                    std::vector<api_types::team::TeamAgentInput> inputs);
// A stored team's removal: the agents killed (at most 3 s) before the
// store, then every conversation that names the team removed, the mailbox,
// the tasks and the row.
Step<void> removed_team(std::shared_ptr<TeamSessionService> service, std::string user_id,
                        std::string team_id);
// The start's sweep of one team: the conversations naming it that its list
// does not hold (TeamSessionService::remove_stray_conversations).
Step<std::size_t> strays_swept(std::shared_ptr<TeamSessionService> service, std::string team_id);

}  // namespace mirbex::team::roster
