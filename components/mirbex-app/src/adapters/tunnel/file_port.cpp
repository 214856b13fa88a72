/*
 * Finds the one folder of a conversation that may be browsed. root_of loads the conversation,
 * collects the stored workspace, its resolved path, the matching allow-list entries and the
 * possible temporary names into a RootInputs, and then lets decide_root judge them. The decision
 * depends only on those inputs and the disk, and disk work is run through the blocking helper. A
 * folder that fails the checks ends as NotFound, while failed helpers end as Internal.
 */
#include "adapters/tunnel/file_port.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/mapping.hpp"

namespace mirbex::app::tunnel_adapters {

namespace files {

namespace {

// A directory itself, not a link to one.
bool is_plain_dir(const std::filesystem::path& path) {
  // lstat does not follow a final link, so a link to a directory fails here where stat would
  // accept it; a path that cannot be examined counts as no directory.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Rebuilds a path from path_components: "/", "w", "conversations" gives "/w/conversations", with
// no doubled slash after the root.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto part : parts) {
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace

std::optional<std::string> workspace_of(std::string_view extra) {
  const auto value = common::json::parse(extra);
  if (!value) return std::nullopt;
  const std::string* text = mapping::str_of(*value, "workspace");
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::vector<std::string> temp_names_of(const db::ConversationRow& row) {
  const auto type = common::record::from_string<common::AgentType>(row.type);
  if (!type) return {};
  const auto extra = common::json::parse(row.extra);
  if (!extra) return {};
  const std::string* backend = mapping::str_of(*extra, "backend");
  std::optional<std::string_view> named;
  // The view points into the parsed settings, which must outlive the call below; without a backend
  // the names are asked for with none.
  if (backend) named = *backend;
  return common::temp_workspace_names(*type, named, row.id);
}

std::optional<std::filesystem::path> decide_root(const RootInputs& in) {
  // An allow-listed directory, exactly.
  if (in.real_path) {
    const std::string real = in.real_path->string();
    for (const auto& root : in.allowed) {
      if (!mirbex::tunnel::spelled_alike(root, real)) continue;
      if (root == real) return std::filesystem::path(root);
      break;
    }
  }
  // The conversation's own temporary workspace.
  std::vector<std::string_view> parts = mapping::path_components(in.workspace);
  // A lone "/" or a single relative name has no parent to compare.
  if (parts.size() < 2) return std::nullopt;
  const std::string name(parts.back());
  parts.pop_back();
  const std::string parent = joined(parts);
  // The stored text may use the configured spelling or the real one: if /w links to /data/w, both
  // /w/conversations/n and /data/w/conversations/n match.
  if (!mirbex::tunnel::spelled_alike(parent, in.temp_root.string()) &&
      !mirbex::tunnel::spelled_alike(parent, in.temp_spelled.string()))
    return std::nullopt;
  // Ties the folder to this conversation, so another conversation's folder under the same root is
  // refused.
  if (std::find(in.names.begin(), in.names.end(), name) == in.names.end()) return std::nullopt;
  // Built from the real root and the accepted name, not from the stored text.
  const std::filesystem::path folder = in.temp_root / name;
  if (!is_plain_dir(folder)) return std::nullopt;
  auto real = mirbex::tunnel::resolve_dir(folder);
  if (!real) return std::nullopt;
  // Resolving again must land directly below the root under the same name, otherwise the path led
  // elsewhere.
  if (!mirbex::tunnel::spelled_alike(real->parent_path().string(), in.temp_root.string()))
    return std::nullopt;
  if (real->filename() != name) return std::nullopt;
  return *real;
}

std::expected<std::filesystem::path, std::error_code> temp_root_of(const std::filesystem::path& path) {
  return mirbex::tunnel::resolve_dir(path);
}

}  // namespace files

remote::PortTask<std::string> TunnelAdapters::root_of(std::string session_id) {
  using remote::PortError;
  remote::PortResult<visibility::ShownConversation> found;
  found = co_await shown(std::move(session_id));
  if (!found) co_return std::unexpected(found.error());
  if (!parts_.workspaces) co_return std::unexpected(PortError::NotFound);
  const std::optional<std::string> workspace = files::workspace_of(found->view.row.extra);
  if (!workspace) co_return std::unexpected(PortError::NotFound);

  files::RootInputs in;
  in.workspace = *workspace;
  // Both lambdas hold a reference to the local inputs, so each must be awaited before the inputs
  // change or go away.
  auto resolve = [&in] {
    auto real = mirbex::tunnel::resolve_dir(in.workspace);
    return real ? std::optional<std::filesystem::path>(std::move(*real)) : std::nullopt;
  };
  std::expected<std::optional<std::filesystem::path>, mirbex::tunnel::TunnelError> real;
  real = co_await mirbex::tunnel::blocking(resolve);
  if (!real) co_return std::unexpected(PortError::Internal);
  in.real_path = std::move(*real);
  // A workspace that does not resolve skips the allow-list but can still reach the temporary
  // workspace check, which refuses it unless the folder exists.
  if (in.real_path) {
    std::expected<std::vector<mirbex::tunnel::WorkspaceItem>, mirbex::tunnel::TunnelError> items;
    items = co_await parts_.workspaces->valid_spelled_as(in.real_path->string());
    if (!items) co_return std::unexpected(errors::catalog_error("workspace list"));
    for (auto& item : *items) in.allowed.push_back(std::move(item.real_path));
  }
  in.temp_root = parts_.workspaces->guards().temp_root;
  in.temp_spelled = parts_.work_dir / "conversations";
  in.names = files::temp_names_of(found->view.row);
  auto decide = [&in] { return files::decide_root(in); };
  std::expected<std::optional<std::filesystem::path>, mirbex::tunnel::TunnelError> root;
  root = co_await mirbex::tunnel::blocking(decide);
  if (!root) co_return std::unexpected(PortError::Internal);
  if (!root->has_value()) co_return std::unexpected(PortError::NotFound);
  co_return root->value().string();
}

}  // namespace mirbex::app::tunnel_adapters
