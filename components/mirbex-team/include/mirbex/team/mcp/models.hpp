#pragma once
// The team model list: which agent types may join a team and the models
// each offers, built from the agent catalogue rows and the enabled
// providers' model names; and the fixed list used when the catalogue cannot
// be read.
//
//   Json list = build_list_models_from_rows(rows, "claude", provider_models);
//   // {"agent_types":[{"models":["m1"],"type":"claude"}]}

#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/db/models/agent_metadata.hpp"
#include "mirbex/db/models/provider.hpp"

namespace mirbex::team::mcp {

// One entry per enabled, team-capable row (in row order; with a filter only
// rows whose type equals it exactly). A row without a backend takes the
// provider model names when there are any; otherwise its own
// "available_models".
Json build_list_models_from_rows(const std::vector<db::AgentMetadataRow>& rows,
                                 const std::optional<std::string>& agent_type,
                                 const std::vector<std::string>& provider_models);
// The fixed list: claude (claude-sonnet-4, claude-opus-4) and codex
// (codex-mini-latest); the arguments are ignored.
Json handle_team_list_models(const Json& arguments);
// The model names of the enabled providers, in order; a provider whose list
// is not a JSON array of strings gives none.
std::vector<std::string> collect_provider_models(const std::vector<db::Provider>& providers);

}  // namespace mirbex::team::mcp
