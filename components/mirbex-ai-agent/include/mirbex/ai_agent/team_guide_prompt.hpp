#pragma once
// The team-mode guide given to agents of conversations outside a team: when
// the agent may offer a multi-agent Team and exactly how it sets one up.

#include <string>
#include <string_view>

namespace mirbex::ai_agent {

// True exactly for "claude", "codex", "codebuddy", "gemini" and "mirbex".
bool is_solo_team_guide_backend(std::string_view backend);

// The guide, its example table led by `backend` ("claude" when empty).
std::string build_solo_team_guide_prompt(std::string_view backend);

}  // namespace mirbex::ai_agent
