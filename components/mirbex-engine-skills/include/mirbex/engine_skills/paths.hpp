#pragma once
// Where skills are looked for: the user's folders, the ".mirbex-cli" folders
// of the project from the working folder up to the repository root (or the
// home folder outside a repository), and extra roots.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mirbex::engine_skills {

inline constexpr std::string_view kProjectFolder = ".mirbex-cli";
inline constexpr std::string_view kSkillsFolder = "skills";
inline constexpr std::string_view kCommandsFolder = "commands";

// The nearest folder from `start` upwards holding an entry ".git" of any kind.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& start);
// `subfolder` inside ".mirbex-cli" of `start` and of each parent that has it,
// nearest first, up to the repository root, else the home folder, else the
// file-system root.
std::vector<std::filesystem::path> walk_up_dirs(const std::filesystem::path& start,
                                                std::string_view subfolder);
std::vector<std::filesystem::path> project_skills_dirs(const std::filesystem::path& cwd);
std::vector<std::filesystem::path> project_commands_dirs(const std::filesystem::path& cwd);
// The user's folders below the engine's configuration folder (not tested for
// existence); none without a configuration folder.
std::optional<std::filesystem::path> user_skills_dir();
std::optional<std::filesystem::path> user_commands_dir();
// "skills" inside ".mirbex-cli" of each root where that is a folder.
std::vector<std::filesystem::path> additional_skills_dirs(const std::vector<std::filesystem::path>& roots);

}  // namespace mirbex::engine_skills
