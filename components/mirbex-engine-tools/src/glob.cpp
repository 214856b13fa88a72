/*
 * Finds files by glob pattern under a root folder, within limits on results, entries and time.
 * GlobTool::execute works out the root and the prefix for shown paths, then runs scan_bounded on a
 * blocking worker; that compiles the pattern and hands it to BoundedWalk, which collects matches
 * with their modification times. Relative patterns are tested against paths below the root,
 * absolute ones against full paths. budget_hit travels back in the ScanOutcome so that the answer
 * can say the list is incomplete.
 */
#include "mirbex/engine_config/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

namespace {

constexpr std::array<std::string_view, 13> kGlobSkippedFolders = {
    ".git",   "venv",   "dist",   ".venv",   "build",       ".next",       "target",
    ".cache", "Caches", ".Trash", "Library", "__pycache__", "node_modules"};

constexpr std::size_t kGlobResultLimit = 100;
constexpr std::uint64_t kGlobEntryBudget = 200000;
constexpr auto kGlobTimeBudget = std::chrono::seconds(15);

// The walk asks this for folders only, at every depth below the root; the root itself is not
// tested, so a search started inside "build" still works.
bool glob_skipped_folder(std::string_view name) {
  return std::find(kGlobSkippedFolders.begin(), kGlobSkippedFolders.end(), name) != kGlobSkippedFolders.end();
}

// Depth-first walk with an explicit stack of open folders; entries are seen
// in the order the file system lists them.
class BoundedWalk {
 public:
  // The pattern is held by reference and must outlive the walk. The time budget starts running
  // here, not in run.
  BoundedWalk(const engine_config::glob::Pattern& pattern, bool absolute, std::string root, std::size_t limit,
              std::uint64_t entry_budget, std::chrono::milliseconds time_budget)
      : pattern_(pattern),
        absolute_(absolute),
        root_(std::move(root)),
        limit_(limit),
        entry_budget_(entry_budget),
        time_budget_(time_budget),
        start_(std::chrono::steady_clock::now()) {}

  ScanOutcome run() {
    ScanOutcome out;
    stopped_ = false;
    walk_folder(root_, "", out);
    // Newest first, with ties left in the order they were found. The limit has already been
    // applied during the walk, so this orders the matches collected, not all the files that could
    // match.
    std::stable_sort(out.matches.begin(), out.matches.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
  }

 private:
  // Counts one entry; false when the scan must stop.
  bool count_entry(ScanOutcome& out) {
    ++entries_;
    // The root already counts as one, so a budget of 5 lets three entries through and stops at the
    // fourth.
    if (entries_ == entry_budget_) {
      out.budget_hit = true;
      return false;
    }
    // The clock is read only at each 4096th entry to keep counting cheap, so a walk may run
    // somewhat past its time budget before it notices.
    if (entries_ % 4096 == 0 && std::chrono::steady_clock::now() - start_ >= time_budget_) {
      out.budget_hit = true;
      return false;
    }
    return true;
  }

  // Calls itself for each subfolder while the parent stays open, so one directory handle is held
  // per level. stopped_ is shared by all levels: once set, each loop ends and closes its own
  // folder on the way out.
  void walk_folder(const std::string& dir_path, const std::string& rel_prefix, ScanOutcome& out) {
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
      // A walk error counts as an entry and is passed over.
      if (!count_entry(out)) stopped_ = true;
      return;
    }
    const int dfd = ::dirfd(dir);
    while (!stopped_) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not report the entry type, so it is looked up without following
      // links. Anything that is neither folder nor regular file is treated like a link and never
      // matches; if the lookup fails, the type stays unknown and the entry is passed over too.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
      }
      // This comes before the count, so a skipped folder uses up none of the budget.
      if (type == DT_DIR && glob_skipped_folder(common::text::utf8_lossy(name))) continue;
      if (!count_entry(out)) {
        stopped_ = true;
        break;
      }
      std::string rel = rel_prefix.empty() ? std::string(name) : rel_prefix + "/" + std::string(name);
      if (type == DT_DIR) {
        walk_folder(dir_path + "/" + std::string(name), rel, out);
        continue;
      }
      // Symbolic links end here, which also keeps the walk from following a link back into a
      // folder above it.
      if (type != DT_REG) continue;
      const std::string candidate = absolute_ ? dir_path + "/" + std::string(name) : rel;
      // Names that are not valid UTF-8 never reach the pattern.
      if (!common::text::is_valid_utf8(candidate) || !pattern_.matches(candidate)) continue;
      struct stat st {};
      // Zero stays when the time cannot be read or lies before 1970, which sorts the file last.
      std::uint64_t mtime = 0;
      if (::fstatat(dfd, e->d_name, &st, 0) == 0 && st.st_mtim.tv_sec >= 0) {
        mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
      }
      out.matches.emplace_back(mtime, common::text::utf8_lossy(rel));
      if (out.matches.size() >= limit_) {
        stopped_ = true;
        break;
      }
    }
    ::closedir(dir);
  }

  const engine_config::glob::Pattern& pattern_;
  bool absolute_;
  std::string root_;
  std::size_t limit_;
  std::uint64_t entry_budget_;
  std::chrono::milliseconds time_budget_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t entries_ = 1;  // the root itself is the first entry
  bool stopped_ = false;
};

// The folder an absolute pattern names before its first part with a
// wildcard: "/a/b" for "/a/b/**/*.rs", "/a" for "/a/b.rs", "/" for "/*.rs".
std::filesystem::path absolute_pattern_base(std::string_view pattern) {
  std::size_t end = 0;  // the "/" before the first part that is not a plain folder name
  for (auto next = pattern.find('/', 1); next != std::string_view::npos; next = pattern.find('/', end + 1)) {
    if (pattern.substr(end + 1, next - end - 1).find_first_of("*?[") != std::string_view::npos) break;
    end = next;
  }
  return end == 0 ? std::filesystem::path("/") : std::filesystem::path(pattern.substr(0, end));
}

}  // namespace

std::expected<ScanOutcome, std::string> scan_bounded(const std::string& pattern,
                                                     const std::filesystem::path& root,
                                                     std::size_t result_limit, std::uint64_t entry_budget,
                                                     std::chrono::milliseconds time_budget) {
  const bool absolute = pattern.starts_with('/');
  auto compiled = engine_config::glob::Pattern::compile(pattern);
  // A pattern that does not compile is the one error returned; folders that cannot be opened are
  // passed over during the walk.
  if (!compiled.has_value()) return std::unexpected("Invalid glob pattern: " + compiled.error());
  // Full paths are built from the root, so it must be written as an
  // absolute pattern would name it: no "." or ".." parts, no "//".
  std::string root_text = root.lexically_normal().string();
  while (root_text.size() > 1 && root_text.ends_with('/')) root_text.pop_back();
  BoundedWalk walk(*compiled, absolute, root_text, result_limit, entry_budget, time_budget);
  return walk.run();
}

std::string GlobTool::description() const {
  return args::lines({"Fast file pattern matching tool that works with any codebase size.", "",
                      "- Supports glob patterns like \"**/*.rs\" or \"src/**/*.ts\".",
                      "- Returns matching file paths sorted by modification time (newest first).",
                      "- Returns at most 100 results. Only returns files, not directories.",
                      "- The path parameter defaults to the current working directory.",
                      "- Use this tool when you need to find files by name or extension patterns."});
}

Json GlobTool::input_schema() const {
  return args::object_schema({{"pattern", "string", "Glob pattern, e.g. \"**/*.rs\""},
                              {"path", "string", "Root directory (default: cwd)"}},
                             {"pattern"});
}

std::string GlobTool::describe(const Json& input) const {
  return "Search for " + args::text_or(input, "pattern", "*");
}

boost::asio::awaitable<ToolOutput> GlobTool::execute(Json input) const {
  const std::string* pattern = args::string_arg(input, "pattern");
  if (pattern == nullptr) co_return ToolOutput::failure(args::missing("pattern"));
  const std::string* path = args::string_arg(input, "path");
  std::filesystem::path root = args::resolve(cwd_, path != nullptr ? *path : std::string("."));
  // An absolute pattern without a path is searched where it points, and its
  // matches are shown as a relative one's would be: relative to the working
  // directory when they lie below it, else in full.
  std::string shown_prefix;
  if (path == nullptr && pattern->starts_with('/')) {
    root = absolute_pattern_base(*pattern).lexically_normal();
    // With the working directory "/w", a root of "/w/src" gives the prefix "src/" and "/w" itself
    // gives none. A root of "/x" gives "../x", so the full "/x/" is used instead.
    const auto below_cwd = root.lexically_relative(cwd_.lexically_normal());
    if (!below_cwd.empty() && *below_cwd.begin() != "..") {
      if (below_cwd != ".") shown_prefix = below_cwd.string() + "/";
    } else {
      shown_prefix = root.string();
      if (!shown_prefix.ends_with('/')) shown_prefix.push_back('/');
    }
  }
  logger()->debug("GlobTool scanning cwd={} resolved_root={} pattern={}", cwd_.string(), root.string(),
                  *pattern);
  std::string pattern_text = *pattern;
  // The job refers to locals of this coroutine, which stay alive in its frame while it waits for
  // the result.
  auto job = [&pattern_text, &root] {
    return scan_bounded(pattern_text, root, kGlobResultLimit, kGlobEntryBudget, kGlobTimeBudget);
  };
  auto outcome = co_await common::async::run_blocking(job);
  if (!outcome.has_value()) co_return ToolOutput::failure(outcome.error());
  // Finding nothing is a success, not a failure, but running out of budget gets its own text so
  // that it is not mistaken for proof that no file matches.
  if (outcome->matches.empty()) {
    co_return ToolOutput::success(
        outcome->budget_hit
            ? "No files matched before the search budget ran out. The pattern is too broad for this "
              "root \u2014 narrow the root directory or the pattern and try again."
            : "No files matched the pattern");
  }
  std::string text;
  for (const auto& [mtime, rel] : outcome->matches) {
    if (!text.empty()) text.push_back('\n');
    text.append(shown_prefix).append(rel);
  }
  if (outcome->budget_hit) {
    text.append("\n(search budget reached \u2014 these are the matches found so far, not the complete set)");
  }
  co_return ToolOutput::success(std::move(text));
}

}  // namespace mirbex::engine_tools
