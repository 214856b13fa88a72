#pragma once
// The team-bound conversations of a stand-in store, listed as the real
// store lists them.

#include <optional>
#include <string>
#include <vector>

#include "mirbex/team/provisioning.hpp"

namespace mirbex::team::testing {

// The conversations of `conversations` (id to a record with `user_id` and
// `extra`) whose binding names `team_id` (any team when none), as the store
// lists them.
template <class Map>
std::vector<TeamBoundConversation> bound_in(const Map& conversations,
                                            const std::optional<std::string>& team_id) {
  std::vector<TeamBoundConversation> out;
  for (const auto& [id, conversation] : conversations) {
    const Json& extra = conversation.extra;
    auto team = extra.find("teamId");
    if (team == extra.end() || !team->is_string() || team->get<std::string>().empty()) continue;
    if (team_id && *team_id != team->get<std::string>()) continue;
    TeamBoundConversation bound{id, conversation.user_id, team->get<std::string>(), std::nullopt,
                                std::nullopt};
    if (auto role = extra.find("role"); role != extra.end() && role->is_string())
      bound.role = role->get<std::string>();
    if (auto slot = extra.find("slot_id"); slot != extra.end() && slot->is_string())
      bound.slot_id = slot->get<std::string>();
    out.push_back(std::move(bound));
  }
  return out;
}

}  // namespace mirbex::team::testing
