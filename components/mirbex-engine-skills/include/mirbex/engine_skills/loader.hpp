#pragma once
// Skill discovery: the built-in skills, MCP resources, the user's and the
// project's skills and commands folders and extra roots, read, named by their
// path below their folder ("office:pdf") and de-duplicated in that order of
// precedence. Nothing fails: what cannot be read contributes nothing.
//
// Folder walks follow links to folders, but enter no folder twice (so a link
// cycle ends at once), and go no deeper than kMaxSkillWalkDepth folders below
// the walked folder.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

class McpResourcePort;

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr int kMaxSkillWalkDepth = 32;

struct LoadedSkill {
  SkillMetadata metadata;
  // The file's canonical path; "<bundled:NAME>" or "<mcp:NAME>" otherwise.
  std::filesystem::path canonical_path;
};

// Every skill available in `cwd`, in precedence order without duplicates.
boost::asio::awaitable<std::vector<SkillMetadata>> load_all_skills(
    std::filesystem::path cwd, std::vector<std::filesystem::path> extra_roots,
    std::shared_ptr<McpResourcePort> mcp);

// The skill folders (folders holding a SKILL.md) below a skills folder.
boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_dir(std::filesystem::path dir,
                                                                      SkillSource source,
                                                                      LoadedFrom loaded_from);
// The skill folders and loose .md files below a commands folder.
boost::asio::awaitable<std::vector<LoadedSkill>> load_skills_from_commands_dir(std::filesystem::path dir,
                                                                               SkillSource source);

// The synchronous walks behind the two above (blocking file-system calls).
void collect_skill_md(const std::filesystem::path& dir, const std::filesystem::path& base,
                      std::vector<LoadedSkill>& out, SkillSource source, LoadedFrom loaded_from);
void collect_commands(const std::filesystem::path& dir, const std::filesystem::path& base,
                      std::vector<LoadedSkill>& out, SkillSource source);

// The entry of `dir` named exactly `name` when it is a regular file (a link
// does not count); the listing is compared, so case matters everywhere.
std::optional<std::filesystem::path> find_exact_file(const std::filesystem::path& dir, std::string_view name);
// Reads and parses one skill file (blocking); none when it cannot be read.
std::optional<LoadedSkill> load_skill_file(const std::filesystem::path& file,
                                           const std::filesystem::path& base,
                                           const std::filesystem::path& skill_dir, SkillSource source,
                                           LoadedFrom loaded_from);
// The path of `dir` below `base` joined with ":"; the last component of `dir`
// when it is not below `base`.
std::string build_namespace(const std::filesystem::path& base, const std::filesystem::path& dir);

std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills);
std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills);

}  // namespace mirbex::engine_skills
