#include "mirbex/engine_agent/agents_md.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "log.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_skills/paths.hpp"

namespace mirbex::engine_agent {

namespace fs = std::filesystem;

namespace agents_md_detail {

constexpr std::string_view kFileName = "AGENTS.md";
constexpr std::string_view kOpening =
    "Codebase and user instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: "
    "These "
    "instructions OVERRIDE any default behavior and you MUST follow them exactly as written.";
constexpr std::array<std::string_view, 6> kIncludeExtensions = {"md", "txt", "yml", "json", "yaml", "toml"};

bool same_path(const fs::path& a, const fs::path& b) {
  return common::lies_under(a, b) && common::lies_under(b, a);
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(s).str();
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void refuse_include(std::string_view path_text) {
  logger()->debug("refused @include outside the workspace in project AGENTS.md path={}", path_text);
}

// "." parts dropped, ".." removes the last part; none when it would go above
// the root.
std::optional<fs::path> normalise(const fs::path& path) {
  std::vector<fs::path> parts;
  fs::path root = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  for (const auto& part : parts) root /= part;
  return root;
}

bool allowed_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  return std::find(kIncludeExtensions.begin(), kIncludeExtensions.end(), std::string_view(ext).substr(1)) !=
         kIncludeExtensions.end();
}

}  // namespace agents_md_detail

using namespace agents_md_detail;

std::optional<fs::path> resolve_include_path(std::string_view text, const fs::path& base,
                                             const IncludeScope& scope) {
  if (scope.kind == IncludeScope::Kind::Global) {
    if (text.starts_with("/")) return fs::path(text);
    if (text.starts_with("~/")) {
      if (!scope.root) return std::nullopt;
      return *scope.root / text.substr(2);
    }
    if (text.starts_with("./")) return base / text.substr(2);
    return base / text;
  }
  if (!scope.root || text.starts_with("~") || fs::path(text).is_absolute()) {
    refuse_include(text);
    return std::nullopt;
  }
  const fs::path& workspace = *scope.root;
  const auto normal = normalise(base / text);
  if (!normal || !common::lies_under(*normal, workspace)) {
    refuse_include(text);
    return std::nullopt;
  }
  std::error_code ec;
  fs::path real = fs::canonical(*normal, ec);
  if (ec == std::errc::no_such_file_or_directory) return *normal;
  if (ec || !common::lies_under(real, workspace)) {
    refuse_include(text);
    return std::nullopt;
  }
  return real;
}

std::string expand_includes(std::string_view text, const fs::path& base, std::uint8_t depth,
                            VisitedSet& visited, const IncludeScope& scope) {
  std::string out;
  bool in_fence = false;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);

    const auto emit = [&](std::string_view piece) {
      if (!first) out.push_back('\n');
      first = false;
      out.append(piece);
    };
    const std::string_view trimmed = common::trim_white_space(line);
    if (trimmed.starts_with("```")) {
      in_fence = !in_fence;
      emit(line);
      continue;
    }
    if (in_fence || !trimmed.starts_with("@") || line.find('`') != std::string_view::npos) {
      emit(line);
      continue;
    }
    std::string_view path_text = trimmed.substr(1);
    path_text = path_text.substr(0, path_text.find('#'));
    path_text = common::trim_white_space(path_text);
    if (path_text.empty()) {
      emit(line);
      continue;
    }
    const auto target = resolve_include_path(path_text, base, scope);
    if (!target) {
      emit(line);
      continue;
    }
    const fs::path key = resolved(*target).value_or(*target);
    if (!allowed_extension(*target) || visited.contains(key) || depth >= kMaxIncludeDepth) continue;
    const auto included = read_text(*target);
    if (!included) continue;
    visited.insert(key);
    emit(expand_includes(*included, target->parent_path(), static_cast<std::uint8_t>(depth + 1), visited,
                         scope));
  }
  return out;
}

std::optional<AgentsMdFile> read_agents_md(const fs::path& path, bool is_global, const IncludeScope& scope) {
  fs::path base;
  if (scope.kind == IncludeScope::Kind::Project) {
    const auto folder = resolved(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    const auto file = resolved(path);
    if (!folder || !file) return std::nullopt;
    if (!common::lies_under(*file, *folder)) {
      logger()->debug("ignored project AGENTS.md that resolves outside its directory path={}", path.string());
      return std::nullopt;
    }
    base = *folder;
  } else {
    if (!path.has_parent_path()) return std::nullopt;
    base = path.parent_path();
  }
  const auto text = read_text(path);
  if (!text || common::trim_white_space(*text).empty()) return std::nullopt;
  VisitedSet visited;
  if (auto file = resolved(path)) visited.insert(*file);
  return AgentsMdFile{path, expand_includes(*text, base, 0, visited, scope), is_global};
}

std::vector<AgentsMdFile> collect_agents_md(const fs::path& cwd) {
  std::vector<AgentsMdFile> files;
  const std::optional<fs::path> home = common::user_dirs::home();
  if (const auto config = engine_config::app_config_dir()) {
    if (auto global = read_agents_md(fs::path(*config) / kFileName, true, IncludeScope::global(home))) {
      files.push_back(std::move(*global));
    }
  }

  const auto git_root = engine_skills::find_git_root(cwd);
  fs::path workspace = resolved(cwd).value_or(cwd);
  if (home && git_root) {
    const fs::path real_home = resolved(*home).value_or(*home);
    const fs::path real_root = resolved(*git_root).value_or(*git_root);
    if (!common::lies_under(real_home, real_root)) workspace = real_root;
  }

  const std::optional<fs::path> stop = git_root ? git_root : home;
  std::vector<fs::path> found;
  fs::path dir = cwd;
  while (true) {
    std::error_code ec;
    const fs::path candidate = dir / kFileName;
    if (fs::is_regular_file(candidate, ec)) found.push_back(candidate);
    if (stop && same_path(dir, *stop)) break;
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  std::reverse(found.begin(), found.end());
  for (const auto& path : found) {
    if (auto file = read_agents_md(path, false, IncludeScope::project(workspace)))
      files.push_back(std::move(*file));
  }
  return files;
}

std::string format_agents_md_section(const std::vector<AgentsMdFile>& files) {
  if (files.empty()) return {};
  std::string out(kOpening);
  for (const auto& file : files) {
    out += fmt::format(
        "\n\nContents of {} {}:\n\n{}", file.path.string(),
        file.is_global ? "(user's global instructions for all projects)" : "(project instructions)",
        common::trim_white_space(file.content));
  }
  return out;
}

}  // namespace mirbex::engine_agent
