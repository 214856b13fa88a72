/*
 * Works out which folders cannot be chosen as a workspace. make gathers the home and the guarded
 * folders once, resolved where possible and otherwise just made absolute; unselectable then
 * compares a candidate with them component by component. That comparison looks at path text only,
 * so the candidate should come in the same resolved form as the stored folders, or a link to one
 * of them goes unnoticed.
 */
#include "mirbex/tunnel/workspaces/guards.hpp"

#include <system_error>

#include "mirbex/common/user_dirs.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "workspaces/form.hpp"

namespace fs = std::filesystem;

namespace mirbex::tunnel {

namespace {

// `path` made absolute without resolving anything, "." components dropped;
// none for an empty path or when the current folder cannot be read.
std::optional<fs::path> absolute_form(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path out;
  for (const auto& part : absolute) {
    // A trailing slash gives an empty last part, so "/a/./b/" becomes "/a/b"; ".." stays.
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

std::vector<fs::path> app_data_of(const fs::path& home) {
  std::vector<fs::path> folders;
  const std::optional<fs::path> given(home);
  for (auto folder : {common::user_dirs::data_home(given), common::user_dirs::config_home(given),
                      common::user_dirs::state_home(given), common::user_dirs::cache_home(given)}) {
    if (folder) folders.push_back(std::move(*folder));
  }
  return folders;
}

fs::path real_or_given(const fs::path& path) {
  if (auto real = resolve_dir(path)) return std::move(*real);
  if (auto absolute = absolute_form(path)) return std::move(*absolute);
  return path;
}

WorkspaceGuards WorkspaceGuards::make(const fs::path& home, const fs::path& data_dir, fs::path temp_root,
                                      const std::vector<fs::path>& more) {
  WorkspaceGuards guards;
  if (auto real = resolve_dir(home)) {
    // Copied before the move below; home_real stays unset when the home does not resolve.
    guards.home_real = *real;
    guards.home = std::move(*real);
  } else {
    guards.home = absolute_form(home).value_or(home);
  }
  guards.guarded.push_back(real_or_given(data_dir));
  // Kept exactly as passed in, neither resolved nor made absolute.
  guards.guarded.push_back(temp_root);
  for (const auto& folder : more) guards.guarded.push_back(real_or_given(folder));
  guards.temp_root = std::move(temp_root);
  return guards;
}

bool WorkspaceGuards::unselectable(const fs::path& path) const {
  const auto form = path_form::components(path.native());
  if (form.empty() || (form.size() == 1 && form.front().empty())) return true;
  // A hidden folder, or a folder inside one.
  for (std::string_view part : form) {
    // This also refuses any path with a ".." component.
    if (part.starts_with('.')) return true;
  }
  // Only the home itself is refused here; folders inside it stay selectable.
  if (form == path_form::components(home.native())) return true;
  for (const auto& folder : guarded) {
    const auto guarded_form = path_form::components(folder.native());
    // Both directions count: with "/a/b" guarded, "/a/b/c" and "/a" are refused, but "/a/bc" is
    // not.
    if (path_form::leads(guarded_form, form) || path_form::leads(form, guarded_form)) return true;
  }
  return false;
}

}  // namespace mirbex::tunnel
