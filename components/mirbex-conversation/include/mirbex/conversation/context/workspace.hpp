#pragma once
// The folder an agent works in: an override for this build, else the
// folder the conversation's settings name, else the conversation's own
// temporary workspace below the work folder, made on the spot.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/error.hpp"

namespace mirbex::conversation::context {

// <work>/conversations/<label>-temp-<id>; the label is the agent type's
// name, or for "acp" the extra's "backend" when that can stand as one path
// segment.
std::filesystem::path temp_workspace_path(const std::filesystem::path& work_dir, common::AgentType agent_type,
                                          const Json& extra, std::string_view conversation_id);

// Resolves the workspace of one build (see the top of this file). A folder
// that is unusable gives the mapped error; the temporary workspace is made
// with its parents (private folders) when needed, Internal "Failed to create
// workspace: {}" when that fails.
std::expected<ai_agent::WorkspaceContext, ConversationError> resolve_workspace(
    const std::filesystem::path& work_dir, std::string_view conversation_id, common::AgentType agent_type,
    const Json& extra, std::optional<std::string_view> workspace_override);

// Empty: BadRequest "Workspace directory is empty"; every other issue:
// WorkspacePathRuntimeUnavailable with the checked path.
ConversationError map_runtime_workspace_validation_error(const common::WorkspacePathValidationError& error);

// Whether two path texts name the same path component by component:
// repeated separators, a trailing separator and "." components other than
// a leading one make no difference; case and links are not resolved.
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace mirbex::conversation::context
