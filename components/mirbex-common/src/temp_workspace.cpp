/*
 * Builds names for temporary workspaces from a label, "-temp-" and an id; with AgentType::Acp, no
 * backend and the id "7" the name is "acp-temp-7".
 */
#include "mirbex/common/temp_workspace.hpp"

#include "mirbex/common/paths.hpp"

namespace mirbex::common {

std::string temp_workspace_label(AgentType agent_type, std::optional<std::string_view> backend) {
  if (agent_type == AgentType::Acp) {
    // The backend becomes part of a name, so one that is not a single path segment gives way to
    // "acp".
    if (backend && is_single_path_segment(*backend)) return std::string(*backend);
    return "acp";
  }
  return std::string(to_string(agent_type));
}

std::string temp_workspace_name(AgentType agent_type, std::optional<std::string_view> backend,
                                std::string_view id) {
  std::string out = temp_workspace_label(agent_type, backend);
  out.append("-temp-");
  out.append(id);
  return out;
}

std::vector<std::string> temp_workspace_names(AgentType agent_type, std::optional<std::string_view> backend,
                                              std::string_view id) {
  // The name that temp_workspace_name builds comes first; AgentType::Mirbex adds a second one for
  // the same id.
  std::vector<std::string> names{temp_workspace_name(agent_type, backend, id)};
  if (agent_type == AgentType::Mirbex) names.push_back("tolvrs-temp-" + std::string(id));
  return names;
}

}  // namespace mirbex::common
