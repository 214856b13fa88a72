#pragma once
// The small pure rules every path that provisions an agent slot shares: which
// agent type a backend name is, the permission mode in which that backend
// runs unattended, the team workspace in a slot's settings, the display form
// of a backend name, and the check of a workspace folder for a new team.

#include <string>
#include <string_view>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/team/error.hpp"

namespace mirbex::team::spawn_support {

// Exact and case-sensitive, nothing trimmed. The command-line agent names
// ("claude", "gemini", "codex", ...) are ACP agents; any other name is read
// as an agent type name: "acp", "mirbex" (or "tolvrs"). A retired type gives
// InvalidRequest "This agent type is no longer supported for new
// conversations."; a name that is no type "unsupported backend: {backend}".
TeamResult<common::AgentType> parse_agent_type(std::string_view backend);

// "bypassPermissions" (claude, codebuddy), "agent-full-access" (codex),
// "build" (opencode), "agent" (cursor), "default" (hermes), "yolo" otherwise.
std::string_view resolve_full_auto_mode(std::string_view backend);

// The first character upper-cased by the full Unicode mapping ("ß" gives
// "SS"), the rest unchanged.
std::string capitalize(std::string_view text);

// Sets "workspace" of the settings object to `workspace` unchanged when its
// trimmed text is not empty; a blank workspace leaves the object alone.
void inherit_team_workspace(Json& extra, std::string_view workspace);

// The path when it names a readable folder; InvalidRequest "Workspace
// directory is empty" for a blank text, WorkspacePathUnavailable carrying the
// path otherwise.
TeamResult<std::string> validate_create_workspace_path(std::string_view path);

}  // namespace mirbex::team::spawn_support
