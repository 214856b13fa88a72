#pragma once
// Project instruction files "AGENTS.md": the user's global one and those from
// the working directory up to the top of the project, with "@path" include
// lines expanded, formatted as one section of the system prompt.
//
// Includes of project files are confined to the workspace (the repository,
// or the working directory when the repository is the home folder); includes
// of the global file are not.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_agent {

struct AgentsMdFile {
  std::filesystem::path path;  // as found, not resolved
  std::string content;         // after include expansion
  bool is_global = false;
  bool operator==(const AgentsMdFile&) const = default;
};

struct IncludeScope {
  enum class Kind : std::uint8_t { Global, Project };
  Kind kind = Kind::Global;
  // Global: the home folder, if known; Project: the workspace folder.
  std::optional<std::filesystem::path> root;

  static IncludeScope global(std::optional<std::filesystem::path> home) {
    return {Kind::Global, std::move(home)};
  }
  static IncludeScope project(std::filesystem::path workspace) {
    return {Kind::Project, std::move(workspace)};
  }
};

// Resolved paths of the files read for one top-level file.
using VisitedSet = std::set<std::filesystem::path>;

inline constexpr std::uint8_t kMaxIncludeDepth = 5;

// The global file first, then the project files from the outermost folder to
// the working directory.
std::vector<AgentsMdFile> collect_agents_md(const std::filesystem::path& cwd);

// The file with its includes expanded; none when it cannot be read, is blank,
// or (project scope) resolves outside its own folder.
std::optional<AgentsMdFile> read_agents_md(const std::filesystem::path& path, bool is_global,
                                           const IncludeScope& scope);

std::string expand_includes(std::string_view text, const std::filesystem::path& base, std::uint8_t depth,
                            VisitedSet& visited, const IncludeScope& scope);

// The file an include line names; none when the line must stay as written.
std::optional<std::filesystem::path> resolve_include_path(std::string_view path_text,
                                                          const std::filesystem::path& base,
                                                          const IncludeScope& scope);

// "" for no files.
std::string format_agents_md_section(const std::vector<AgentsMdFile>& files);

}  // namespace mirbex::engine_agent
