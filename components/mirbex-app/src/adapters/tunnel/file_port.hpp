#pragma once
// Which folder of a conversation a phone may browse: the conversation's
// workspace when it is exactly a directory on the allow-list, or the
// conversation's own temporary workspace below the work folder's
// "conversations"; nothing else, and nothing when in doubt.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mirbex::db {
struct ConversationRow;
}

namespace mirbex::app::tunnel_adapters::files {

// The text at "workspace" of the extra settings when they are JSON and it is
// a non-empty string.
std::optional<std::string> workspace_of(std::string_view extra);

// The names the conversation's temporary workspace may have (the current
// form first); none when its agent type does not read or its extra settings
// are not JSON.
std::vector<std::string> temp_names_of(const db::ConversationRow& row);

struct RootInputs {
  std::string workspace;                           // as stored
  std::optional<std::filesystem::path> real_path;  // its real path, when it resolved
  std::vector<std::string> allowed;                // valid allow-listed real paths spelled like it, in order
  std::filesystem::path temp_root;                 // the temporary-workspaces root (a real path)
  std::filesystem::path temp_spelled;              // <work>/conversations as configured
  std::vector<std::string> names;                  // temp_names_of
};

// The folder, or none. Blocking: it looks at the disk.
std::optional<std::filesystem::path> decide_root(const RootInputs& in);

// The real path of the temporary-workspaces root; blocking.
std::expected<std::filesystem::path, std::error_code> temp_root_of(const std::filesystem::path& path);

}  // namespace mirbex::app::tunnel_adapters::files
