#pragma once
// The session config options an ACP agent announces (named selectors, each
// with values and one current value), read as the agent sends them: which
// option selects the mode, the model and the reasoning level; the mode and
// model states they stand for; which options select a model id; merging a
// later list into an earlier one; and reading lists whose keys are camel or
// snake case.
//
// An option is kept as its wire JSON: {"id", "name", "description"?,
// "category"?, "type": "select", "currentValue", "options", "_meta"?}, where
// "options" is a flat list of values {"value", "name", "description"?} or a
// list of groups {"group", "name", "options": [values]}. The values of a
// grouped option are those of all its groups, in order.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::manager::acp {

using ConfigOptions = std::vector<Json>;
// An option id and the value id to select in it.
using ModelTarget = std::pair<std::string, std::string>;

enum class ConfigSlot { Mode, Model, ThoughtLevel };

// The first option of the slot's category, else the first whose id is one
// of the slot's two accepted ids ("mode"/"modes", "model"/"models",
// "thought_level"/"reasoning_effort").
const Json* find_select_entry(const ConfigOptions& options, ConfigSlot slot);

// Every value of an option (flattening groups), in order.
std::vector<Json> option_values(const Json& option);

// The ACP mode state ({"currentModeId", "availableModes"}) of the mode slot;
// none when the slot is missing or offers no value.
std::optional<Json> derive_modes_from_config_options(const ConfigOptions& options);
// The ACP model state ({"currentModelId", "availableModels"}) of the model
// slot, crossed with the reasoning levels when a level slot has values
// ("m1/high", named "M1 (high)").
std::optional<Json> derive_models_from_config_options(const ConfigOptions& options);

// The options to write to select `model_id`: the model option alone, or the
// model and the level option for "model/level" (split at the last "/").
std::optional<std::vector<ModelTarget>> model_selection_config_targets(const ConfigOptions& options,
                                                                       std::string_view model_id);

struct ModelWritePlan {
  // session/set_model rather than the targets as config option writes.
  bool use_set_model = true;
  std::optional<std::vector<ModelTarget>> targets;
};
// Only a model id that combines a model and a level is written through
// config options; anything else goes through session/set_model.
ModelWritePlan plan_model_write(const std::optional<ConfigOptions>& options, std::string_view model_id);

// The earlier list with every later option replacing the one of the same id
// in place, or appended.
ConfigOptions merge_config_options(const std::optional<ConfigOptions>& earlier, ConfigOptions later);

// An array of options; one stored with snake-case keys is read after its
// keys were turned to camel case. None for anything else.
std::optional<ConfigOptions> decode_config_options(const Json& value);
// The value itself as a list, else its "config_options", else its
// "configOptions" member.
std::optional<ConfigOptions> extract_config_options_from_value(const Json& value);

// The `config_options` value to store for an agent when it reports
// `update`: the reported list merged into the stored one, in the shape of
// the report (a bare list, or the report with its "config_options" or
// "configOptions" member replaced); none when the report holds no list.
std::optional<Json> merge_config_option_values(const std::optional<Json>& stored, const Json& update);

// A copy of the handshake record whose `available_modes` and
// `available_models` are filled from its config options where these have a
// mode or a model selector (modes with snake-case keys; models as a model
// list payload); unchanged without a readable option list.
api_types::agent_discovery::AgentHandshake enrich_handshake_with_config_option_catalog(
    api_types::agent_discovery::AgentHandshake handshake);

// The two steps above, as the agent catalogue applies them to every
// handshake report before storing it.
HandshakeEnrichment handshake_enrichment();

std::string snake_to_camel(std::string_view text);
Json keys_to_camel_case(const Json& value);

}  // namespace mirbex::ai_agent::manager::acp
