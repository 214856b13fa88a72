#pragma once
// Whether an agent can take part in a team.

#include <optional>
#include <string_view>

#include "mirbex/common/json.hpp"

namespace mirbex::common {

// True when the capabilities are an object holding any of the keys
// "mcp_capabilities", "mcpCapabilities" or "mcp", whatever its value.
bool has_mcp_capability(const std::optional<Json>& capabilities);

// True for the backends "codex", "codebuddy", "claude", "gemini", "mirbex"
// (exact case), else has_mcp_capability(capabilities).
bool is_team_capable(std::string_view backend, const std::optional<Json>& capabilities);

}  // namespace mirbex::common
