/*
 * Decides which folder a conversation works in: a non-blank override first, then the workspace
 * stored in the extra, and last a temporary folder that it creates under the work folder. The
 * temporary path is derived from the agent type, the backend and the conversation id, so it can be
 * computed again later and compared with a stored path. The flag that ends the result is true for
 * an override and for a stored path that does not name that temporary folder.
 */
#include "mirbex/conversation/context/workspace.hpp"

#include <string>
#include <vector>

#include "json_members.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::conversation::context {

namespace fs = std::filesystem;

namespace {

// The components of a path text: "/" for a root, then the names between
// separators, leaving out empty ones and "." except a leading one.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  // The root is an entry of its own, so "/a" and "a" compare as different.
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = text.find('/', pos);
    const auto part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // "./a//b/." yields ".", "a" and "b". A ".." is kept as it stands, so "a/../b" is not equal to
    // "b".
    if (!part.empty() && (part != "." || (out.empty() && pos == 0))) out.push_back(part);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

// Compares the text only and does not look at the disk: a trailing or doubled slash makes no
// difference, but a symbolic link and its target are different paths.
bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

namespace {

std::string temp_name(common::AgentType agent_type, const Json& extra, std::string_view conversation_id) {
  const std::string* backend = detail::text_of(detail::member(extra, "backend"));
  return common::temp_workspace_name(
      agent_type, backend != nullptr ? std::optional<std::string_view>(*backend) : std::nullopt,
      conversation_id);
}

}  // namespace

// Only computes the path and creates nothing. ConversationService::take_back_created relies on the
// same type, backend and id giving the same path again, so a change to this layout also changes
// which folders it recognizes.
fs::path temp_workspace_path(const fs::path& work_dir, common::AgentType agent_type, const Json& extra,
                             std::string_view conversation_id) {
  return work_dir / "conversations" / temp_name(agent_type, extra, conversation_id);
}

ConversationError map_runtime_workspace_validation_error(const common::WorkspacePathValidationError& error) {
  if (error.kind == common::WorkspacePathValidationError::Kind::Empty) {
    return ConversationError::bad_request("Workspace directory is empty");
  }
  return ConversationError::workspace_path_runtime_unavailable(error.path);
}

std::expected<ai_agent::WorkspaceContext, ConversationError> resolve_workspace(
    const fs::path& work_dir, std::string_view conversation_id, common::AgentType agent_type,
    const Json& extra, std::optional<std::string_view> workspace_override) {
  const fs::path temp = temp_workspace_path(work_dir, agent_type, extra, conversation_id);
  const std::string* stored = detail::text_of(detail::member(extra, "workspace"));
  std::string extra_workspace = stored != nullptr ? *stored : std::string();

  if (workspace_override) {
    // An override of nothing but white space counts as none given, and the stored workspace is
    // tried next.
    const std::string_view trimmed = common::trim_white_space(*workspace_override);
    if (!trimmed.empty()) {
      auto checked = common::validate_workspace_path_availability(trimmed);
      if (!checked) return std::unexpected(map_runtime_workspace_validation_error(checked.error()));
      // The override wins, yet the stored workspace still travels along as the second value.
      return ai_agent::WorkspaceContext{std::string(trimmed), std::move(extra_workspace), true};
    }
  }

  if (!extra_workspace.empty()) {
    // Compared by components, so a stored path that ends in a slash still matches the temporary
    // one.
    const bool names_temp = same_path_components(extra_workspace, temp.native());
    auto checked = common::validate_workspace_path_availability(extra_workspace);
    if (checked) return ai_agent::WorkspaceContext{extra_workspace, extra_workspace, !names_temp};
    // A missing folder is accepted only when it is this conversation's temporary one; it is not
    // created here. Any other failure, or a missing folder elsewhere, ends in an error.
    if (checked.error().kind == common::WorkspacePathValidationError::Kind::NotFound && names_temp) {
      return ai_agent::WorkspaceContext{extra_workspace, extra_workspace, false};
    }
    return std::unexpected(map_runtime_workspace_validation_error(checked.error()));
  }

  // The conversation id becomes part of the folder name: one that could
  // lead elsewhere is refused rather than followed.
  if (!common::is_single_path_segment(temp_name(agent_type, extra, conversation_id))) {
    return std::unexpected(ConversationError::internal(
        "Failed to create workspace: the conversation identifier is not one path segment"));
  }
  if (auto created = common::create_private_directories(temp); !created) {
    return std::unexpected(
        ConversationError::internal("Failed to create workspace: " + created.error().reason()));
  }
  // The empty second value tells that the extra held no workspace.
  return ai_agent::WorkspaceContext{common::text::utf8_lossy(temp.native()), std::string(), false};
}

}  // namespace mirbex::conversation::context
