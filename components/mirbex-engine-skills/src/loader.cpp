/*
 * Gathers skills from bundled entries, an MCP port and folders on disk into one list without
 * repeats. load_all_skills awaits the sources in turn; folders go through
 * walk_folders_concurrently, whose pool jobs call collect_skill_md or collect_commands, and these
 * recurse and pass files to load_skill_file. Each LoadedSkill carries a canonical_path as its
 * identity: deduplicate drops equal paths, then deduplicate_by_name drops equal names. Both keep
 * the first one met, so the order of the appends in load_all_skills is the order of precedence.
 */
#include "mirbex/engine_skills/loader.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "completion_count.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_skills/bundled.hpp"
#include "mirbex/engine_skills/frontmatter.hpp"
#include "mirbex/engine_skills/mcp.hpp"
#include "mirbex/engine_skills/paths.hpp"

namespace mirbex::engine_skills {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Gives text for logs, names and comparisons; bytes that are not UTF-8 are replaced, so the result
// may not open the same file again.
std::string path_text(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// The folders this walk has entered (by device and inode, links followed),
// so that no folder is entered twice: a link back up (a cycle) is never
// followed, and folders linked many times over are walked once (what a
// second visit finds has the same identity and would be dropped anyway).
struct SkillWalk {
  std::set<std::pair<dev_t, ino_t>> visited;
  // Number of folders currently open on the recursion path, not the number visited; the walk's
  // root is entered at depth 0.
  int depth = 0;
  // Keeps the depth warning to one per walk, however many folders lie at the limit.
  bool depth_logged = false;

  // Whether the folder `dir` may be entered; marks it when it may.
  bool enter(const fs::path& dir) {
    // stat follows links, so a link and its target give the same device and inode. A failed stat,
    // as for a dangling link, refuses the folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    // Tested before the folder is marked as visited, so one refused here for depth can still be
    // entered later by a shorter route.
    if (depth >= kMaxSkillWalkDepth) {
      if (!depth_logged) {
        logger()->warn("skill folder walk stopped at depth limit dir={} limit={}", path_text(dir),
                       kMaxSkillWalkDepth);
        depth_logged = true;
      }
      return false;
    }
    if (!visited.emplace(st.st_dev, st.st_ino).second) {
      logger()->debug("skill folder walk skipped a folder seen before dir={}", path_text(dir));
      return false;
    }
    ++depth;
    return true;
  }
  // Must be called once for each enter() that returned true and not after a refusal, or depth
  // would drift from the real nesting.
  void leave() { --depth; }
};

// The entries of `dir` in listing order, stopping at the first error.
std::vector<fs::path> list_folder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Follows links, so a linked folder counts as a folder; a path that is missing or can't be read
// counts as none.
bool is_folder_followed(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::is_directory(st);
}

// Looks at the subfolders of `dir`, not at a skill file lying in `dir` itself. `base` stays the
// same through the recursion because names are built relative to it.
void walk_skill_md(const fs::path& dir, const fs::path& base, std::vector<LoadedSkill>& out,
                   SkillSource source, LoadedFrom loaded_from, SkillWalk& walk) {
  if (!walk.enter(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      if (!is_folder_followed(entry)) continue;
      // A folder holding the skill file is a leaf: its subfolders are not searched, even when the
      // file fails to load. Such a folder is not marked in `walk`, so one reached through two
      // links is loaded twice and left for deduplicate to reduce.
      if (auto file = find_exact_file(entry, kSkillFileName)) {
        if (auto skill = load_skill_file(*file, base, entry, source, loaded_from))
          out.push_back(std::move(*skill));
      } else {
        walk_skill_md(entry, base, out, source, loaded_from, walk);
      }
    }
  }
  walk.leave();
}

// Takes two kinds of skill: folders with a skill file, as in walk_skill_md, and plain .md files.
// The listing is read once and gone through twice, since the second pass needs to know which
// folders gave a skill.
void walk_commands(const fs::path& dir, const fs::path& base, std::vector<LoadedSkill>& out,
                   SkillSource source, SkillWalk& walk) {
  if (!walk.enter(dir)) return;
  const auto entries = list_folder(dir);
  std::set<std::string> skill_folders;
  for (const auto& entry : entries) {
    if (!is_folder_followed(entry)) continue;
    if (auto file = find_exact_file(entry, kSkillFileName)) {
      if (auto skill = load_skill_file(*file, base, entry, source, LoadedFrom::Commands)) {
        out.push_back(std::move(*skill));
        // Recorded only after a successful load, so a folder whose skill file can't be read
        // doesn't hide the .md file of the same name.
        skill_folders.insert(path_text(entry.filename()));
      }
    } else {
      walk_commands(entry, base, out, source, walk);
    }
  }
  for (const auto& entry : entries) {
    std::error_code ec;
    const auto st = fs::status(entry, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const auto ext = entry.extension().native();
    if (ext != ".md") continue;
    const auto stem = path_text(entry.stem());
    // With both `deploy/` as a loaded skill folder and `deploy.md` beside it, the folder wins and
    // the file is skipped.
    if (skill_folders.contains(stem)) continue;
    // The file's path without its extension stands in for a skill folder, so `git/commit.md` below
    // the base is named `git:commit`.
    if (auto skill =
            load_skill_file(entry, base, entry.parent_path() / entry.stem(), source, LoadedFrom::Commands)) {
      out.push_back(std::move(*skill));
    }
  }
  walk.leave();
}

// Gives none for a file that can't be opened or read, or isn't valid UTF-8, which makes the caller
// skip that skill.
std::optional<std::string> read_utf8_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Tests `in`, not `buffer`: inserting an empty file sets the fail bit on `buffer`, and that is
  // not a read error.
  if (in.bad()) return std::nullopt;
  auto text = std::move(buffer).str();
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

using FolderWalk = std::function<std::vector<LoadedSkill>(const fs::path&)>;

// Walks each folder on the blocking pool, all at once, and gives their
// results joined in folder order.
asio::awaitable<std::vector<LoadedSkill>> walk_folders_concurrently(std::vector<fs::path> dirs,
                                                                    FolderWalk walk) {
  // Shared by the waiting coroutine and the jobs, each holding a shared_ptr, so the slots live as
  // long as any of them.
  struct GroupState {
    std::vector<std::vector<LoadedSkill>> results;
    CompletionCount count;
    explicit GroupState(std::size_t n) : results(n), count(n) {}
  };
  auto state = std::make_shared<GroupState>(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Everything is captured by value because the job runs later on another thread; `i` picks its
    // slot.
    common::async::post_blocking([state, walk, dir = dirs[i], i] {
      std::vector<LoadedSkill> found;
      try {
        found = walk(dir);
      } catch (const std::exception& e) {
        logger()->warn("skill folder walk failed dir={} error={}", path_text(dir), e.what());
      }
      state->results[i] = std::move(found);  // each job has its own slot
      // Must come after the slot is written, since the coroutine reads the slots once the count is
      // complete.
      state->count.done();
    });
  }
  co_await state->count.wait_all();
  std::vector<LoadedSkill> out;
  // Joined by index rather than by finishing time, which keeps precedence the same from run to
  // run.
  for (auto& part : state->results) {
    for (auto& skill : part) out.push_back(std::move(skill));
  }
  co_return out;
}

// Passes the folder as its own base, so skill names are relative to the folder walked.
FolderWalk skills_folder_walk(SkillSource source, LoadedFrom loaded_from) {
  return [source, loaded_from](const fs::path& dir) {
    std::vector<LoadedSkill> out;
    collect_skill_md(dir, dir, out, source, loaded_from);
    return out;
  };
}

FolderWalk commands_folder_walk(SkillSource source) {
  return [source](const fs::path& dir) {
    std::vector<LoadedSkill> out;
    collect_commands(dir, dir, out, source);
    return out;
  };
}

void append_skills(std::vector<LoadedSkill>& to, std::vector<LoadedSkill> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

}  // namespace

// Starts a fresh SkillWalk, so the record of visited folders isn't shared between two calls;
// overlaps between separate roots are left to deduplicate.
void collect_skill_md(const fs::path& dir, const fs::path& base, std::vector<LoadedSkill>& out,
                      SkillSource source, LoadedFrom loaded_from) {
  SkillWalk walk;
  walk_skill_md(dir, base, out, source, loaded_from, walk);
}

void collect_commands(const fs::path& dir, const fs::path& base, std::vector<LoadedSkill>& out,
                      SkillSource source) {
  SkillWalk walk;
  walk_commands(dir, base, out, source, walk);
}

// Sends even a single folder through the pool, so that the disk reads don't run on the thread that
// resumes this coroutine.
asio::awaitable<std::vector<LoadedSkill>> load_skills_from_dir(fs::path dir, SkillSource source,
                                                               LoadedFrom loaded_from) {
  std::vector<fs::path> dirs;
  dirs.push_back(std::move(dir));
  co_return co_await walk_folders_concurrently(std::move(dirs), skills_folder_walk(source, loaded_from));
}

asio::awaitable<std::vector<LoadedSkill>> load_skills_from_commands_dir(fs::path dir, SkillSource source) {
  std::vector<fs::path> dirs;
  dirs.push_back(std::move(dir));
  co_return co_await walk_folders_concurrently(std::move(dirs), commands_folder_walk(source));
}

// Lists the folder and compares names instead of opening `dir / name`, because a file system that
// ignores case would accept a differently spelled name.
std::optional<fs::path> find_exact_file(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (path_text(it->path().filename()) != name) continue;
    // symlink_status doesn't follow links, so a skill file that is itself a link isn't taken,
    // although the folder holding it may be one.
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::nullopt;
    if (type == fs::file_type::regular) return it->path();
  }
  return std::nullopt;
}

// Returns none only when read_utf8_file does. The name comes from `skill_dir` relative to `base`,
// not from the file's own name.
std::optional<LoadedSkill> load_skill_file(const fs::path& file, const fs::path& base,
                                           const fs::path& skill_dir, SkillSource source,
                                           LoadedFrom loaded_from) {
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  auto parsed = parse_frontmatter(*text);
  LoadedSkill skill;
  skill.metadata = parse_skill_fields(parsed.frontmatter, parsed.body, build_namespace(base, skill_dir),
                                      source, loaded_from, path_text(skill_dir));
  std::error_code ec;
  skill.canonical_path = fs::canonical(file, ec);
  // On failure canonical() gives an empty path; without this fallback all such skills would share
  // one identity and deduplicate would keep just one.
  if (ec) skill.canonical_path = file;
  return skill;
}

// Joins the parts of `dir` below `base` with colons: base `/x/skills` and dir
// `/x/skills/git/commit` give `git:commit`. A `dir` outside `base` gives its last part alone.
std::string build_namespace(const fs::path& base, const fs::path& dir) {
  const auto rest = common::relative_under(dir, base);
  if (!rest) return dir.has_filename() ? path_text(dir.filename()) : std::string();
  std::string out;
  for (const auto& part : *rest) {
    if (part.empty()) continue;  // a trailing separator
    if (!out.empty()) out += ':';
    out += path_text(part);
  }
  return out;
}

// Removes the same file reached by several routes, such as links or overlapping roots, keeping the
// order of the rest.
std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills) {
  std::set<fs::path> seen;
  std::vector<SkillMetadata> out;
  for (auto& s : skills) {
    if (seen.insert(s.canonical_path).second) out.push_back(std::move(s.metadata));
  }
  return out;
}

// Different files may build the same name; the later ones are dropped whole, with no merging of
// fields.
std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills) {
  std::set<std::string> seen;
  std::vector<SkillMetadata> out;
  for (auto& s : skills) {
    if (seen.insert(s.name).second) out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<std::vector<SkillMetadata>> load_all_skills(fs::path cwd, std::vector<fs::path> extra_roots,
                                                            std::shared_ptr<McpResourcePort> mcp) {
  std::vector<LoadedSkill> all;
  for (auto& m : co_await prepare_bundled_skills()) {
    LoadedSkill skill;
    // Bundled skills have no file, so a made-up path serves as identity. It has to be built before
    // `m` is moved from on the next line.
    skill.canonical_path = "<bundled:" + m.name + ">";
    skill.metadata = std::move(m);
    all.push_back(std::move(skill));
  }
  if (mcp) append_skills(all, co_await load_mcp_skills(mcp));

  // user_skills_dir only builds a path, so its existence is tested here; the project and
  // additional lists hold folders already tested.
  if (auto dir = user_skills_dir(); dir && is_folder_followed(*dir)) {
    append_skills(all, co_await load_skills_from_dir(*dir, SkillSource::User, LoadedFrom::Skills));
  }
  append_skills(
      all, co_await walk_folders_concurrently(project_skills_dirs(cwd),
                                              skills_folder_walk(SkillSource::Project, LoadedFrom::Skills)));
  append_skills(
      all, co_await walk_folders_concurrently(additional_skills_dirs(extra_roots),
                                              skills_folder_walk(SkillSource::Project, LoadedFrom::Skills)));
  // Commands are appended after every skills folder, so a skill beats a command of the same name,
  // even a user skill against a project command.
  if (auto dir = user_commands_dir(); dir && is_folder_followed(*dir)) {
    append_skills(all, co_await load_skills_from_commands_dir(*dir, SkillSource::User));
  }
  append_skills(all, co_await walk_folders_concurrently(project_commands_dirs(cwd),
                                                        commands_folder_walk(SkillSource::Project)));
  co_return deduplicate_by_name(deduplicate(std::move(all)));
}

}  // namespace mirbex::engine_skills
