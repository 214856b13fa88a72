/*
 * Works out which folders may hold skills and commands. Project folders are found by climbing from
 * a start folder to the git root or home, user folders lie under the app's config folder, and
 * additional roots are looked at directly. The project and additional lists hold only folders that
 * existed when tested, while the user functions return a path untested.
 */
#include "mirbex/engine_skills/paths.hpp"

#include "mirbex/common/user_dirs.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::engine_skills {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

// The parent of `dir`; none at the top.
std::optional<fs::path> parent_of(const fs::path& dir) {
  // The parent of `/` is `/` itself and that of a bare relative name is empty; both must end the
  // climb, or the loops below would not stop.
  if (!dir.has_parent_path()) return std::nullopt;
  auto parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::nullopt;
  return parent;
}

}  // namespace

// Gives the nearest folder, `start` included, that has a `.git` entry. Its type isn't tested, so a
// `.git` file, as in a worktree, counts too.
std::optional<fs::path> find_git_root(const fs::path& start) {
  std::optional<fs::path> current = start;
  while (current) {
    std::error_code ec;
    (void)fs::status(*current / ".git", ec);
    if (!ec) return current;
    current = parent_of(*current);
  }
  return std::nullopt;
}

// Returns the nearest folder first, so a skill close to `start` beats one of the same name higher
// up. From `/repo/a/b` with `/repo/.git`, it tries `b`, `a`, then `/repo`.
std::vector<fs::path> walk_up_dirs(const fs::path& start, std::string_view subfolder) {
  std::optional<fs::path> stop = find_git_root(start);
  if (!stop) {
    // Without a repository the climb ends at home; a start outside home goes on to the top.
    stop = common::user_dirs::home();
  }
  std::vector<fs::path> out;
  std::optional<fs::path> current = start;
  while (current) {
    auto candidate = *current / kProjectFolder / subfolder;
    if (is_folder(candidate)) out.push_back(std::move(candidate));
    // Tested after the candidate is added, so the stopping folder itself is searched.
    if (stop && *current == *stop) break;
    current = parent_of(*current);
  }
  return out;
}

std::vector<fs::path> project_skills_dirs(const fs::path& cwd) { return walk_up_dirs(cwd, kSkillsFolder); }

std::vector<fs::path> project_commands_dirs(const fs::path& cwd) {
  return walk_up_dirs(cwd, kCommandsFolder);
}

std::optional<fs::path> user_skills_dir() {
  auto dir = engine_config::app_config_dir();
  if (!dir) return std::nullopt;
  return fs::path(*dir) / kSkillsFolder;
}

std::optional<fs::path> user_commands_dir() {
  auto dir = engine_config::app_config_dir();
  if (!dir) return std::nullopt;
  return fs::path(*dir) / kCommandsFolder;
}

std::vector<fs::path> additional_skills_dirs(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    auto dir = root / kProjectFolder / kSkillsFolder;
    if (is_folder(dir)) out.push_back(std::move(dir));
  }
  return out;
}

}  // namespace mirbex::engine_skills
