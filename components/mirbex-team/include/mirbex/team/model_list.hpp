#pragma once
// The list of agent types a team can use and the models each offers, as the
// team's model tools answer it: {"agent_types": [{"models": [...], "type": t}]}.
//
//   auto list = build_list_models_from_rows(rows, std::nullopt, provider_models);
//
// One entry per enabled, team-capable catalogue row, in row order (rows of
// one type are not merged, model ids neither sorted nor de-duplicated).

#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/db/models/agent_metadata.hpp"

namespace mirbex::db {
struct Provider;
}

namespace mirbex::team {

// With `agent_type`, only rows of exactly that type. A row without a backend
// (the built-in engine) lists the providers' models when there are any;
// every other row its advertised "available_models".
Json build_list_models_from_rows(const std::vector<db::AgentMetadataRow>& rows,
                                 const std::optional<std::string>& agent_type,
                                 const std::vector<std::string>& provider_models);

// The fixed list used when the catalogue cannot be read: claude and codex.
Json handle_team_list_models(const Json& arguments);

// The model names of the enabled providers, in their order; a provider
// whose "models" is not a JSON array of texts gives none.
std::vector<std::string> collect_provider_models(const std::vector<db::Provider>& providers);

}  // namespace mirbex::team
