#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "../log.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/create/creation.hpp"

namespace mirbex::conversation::create {

namespace fs = std::filesystem;

std::expected<std::string, ConversationError> normalize_workspace_path(std::string_view path) {
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind == common::WorkspacePathValidationError::Kind::Empty) {
    return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  }
  return std::unexpected(ConversationError::workspace_path_unavailable(std::string(path)));
}

namespace {

ConversationError workspace_failure(const std::string& reason) {
  return ConversationError::internal("Failed to create workspace: " + reason);
}

// Makes `folder` (its parents first, private); whether this call made the
// folder itself. A folder already there is taken as it is; anything else at
// the path, a link included, is refused: the links of a conversation's
// skills must not land outside the work folder.
std::expected<bool, ConversationError> make_folder(const fs::path& folder) {
  if (auto parent = common::create_private_directories(folder.parent_path()); !parent) {
    return std::unexpected(workspace_failure(parent.error().to_string()));
  }
  if (common::make_private_directory(folder)) return true;
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(workspace_failure(folder.string() + ": " + std::generic_category().message(error)));
}

}  // namespace

std::expected<CreationWorkspace, ConversationError> prepare_creation_workspace(
    Json& extra, common::AgentType agent_type, std::string_view conversation_id, const fs::path& work_dir) {
  CreationWorkspace workspace;
  const Json* requested = extra.is_object() && extra.contains("workspace") ? &extra["workspace"] : nullptr;
  if (requested != nullptr && requested->is_string() && !requested->get_ref<const std::string&>().empty()) {
    auto checked = normalize_workspace_path(requested->get_ref<const std::string&>());
    if (!checked) return std::unexpected(std::move(checked.error()));
    extra["workspace"] = *checked;
    workspace.custom = std::move(*checked);
  } else {
    std::optional<std::string_view> backend;
    if (extra.is_object()) {
      if (const auto it = extra.find("backend"); it != extra.end() && it->is_string()) {
        backend = it->get_ref<const std::string&>();
      }
    }
    const std::string name = common::temp_workspace_name(agent_type, backend, conversation_id);
    // The id is part of the name: one that could lead out of the folder of
    // temporary workspaces is refused rather than followed.
    if (!common::is_single_path_segment(name)) {
      return std::unexpected(workspace_failure("the conversation identifier is not one path segment"));
    }
    fs::path folder = work_dir / "conversations" / name;
    auto made = make_folder(folder);
    if (!made) return std::unexpected(std::move(made.error()));
    if (extra.is_null()) extra = Json::object();
    if (extra.is_object()) extra["workspace"] = common::text::utf8_lossy(folder.native());
    workspace.made = *made;
    workspace.temporary = std::move(folder);
  }
  if (extra.is_object()) extra.erase("custom_workspace");
  return workspace;
}

void remove_refused_workspace(const CreationWorkspace& workspace) {
  if (!workspace.temporary || !workspace.made) return;
  std::error_code error;
  // A folder already gone counts as a failure to remove it: someone else
  // took it away while the creation ran.
  if (!fs::exists(fs::symlink_status(*workspace.temporary, error))) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    fs::remove_all(*workspace.temporary, error);
  }
  if (error) {
    common::log_event(*logger(), spdlog::level::warn,
                      "Failed to remove the workspace of a conversation that was refused",
                      {{"error", error.message()}});
  }
}

void strip_server_only_settings(Json& extra) {
  if (!extra.is_object()) return;
  extra.erase("team_mcp_stdio_config");
  extra.erase("guide_mcp_config");
}

}  // namespace mirbex::conversation::create
