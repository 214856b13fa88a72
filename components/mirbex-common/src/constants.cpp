/*
 * Decides whether a backend counts as team capable: a listed name suffices, and other names depend
 * on their capabilities.
 */
#include "mirbex/common/constants.hpp"

namespace mirbex::common {

bool has_mcp_capability(const std::optional<Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  for (const char* key : {"mcp_capabilities", "mcpCapabilities", "mcp"}) {
    // Presence alone counts, whatever the value: {"mcp": false} still answers true.
    if (capabilities->contains(key)) return true;
  }
  return false;
}

bool is_team_capable(std::string_view backend, const std::optional<Json>& capabilities) {
  for (std::string_view known : {"codex", "codebuddy", "claude", "gemini", "mirbex"}) {
    if (backend == known) return true;
  }
  return has_mcp_capability(capabilities);
}

}  // namespace mirbex::common
