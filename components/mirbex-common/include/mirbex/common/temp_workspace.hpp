#pragma once
// Folder names of temporary workspaces: "<label>-temp-<id>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/enums.hpp"

namespace mirbex::common {

// For Acp: the backend name when given and usable, else "acp"; for every
// other agent type its JSON string ("mirbex", "gemini", ...). The backend
// name is used verbatim, except that a name that could not stay one path
// segment (empty, "." or "..", or holding "/", "\" or NUL) falls back to "acp".
std::string temp_workspace_label(AgentType agent_type, std::optional<std::string_view> backend);

// label + "-temp-" + id.
std::string temp_workspace_name(AgentType agent_type, std::optional<std::string_view> backend,
                                std::string_view id);

// temp_workspace_name first; for Mirbex also "tolvrs-temp-" + id, the other
// name of that agent type, so that folders of either name are recognised.
std::vector<std::string> temp_workspace_names(AgentType agent_type, std::optional<std::string_view> backend,
                                              std::string_view id);

}  // namespace mirbex::common
