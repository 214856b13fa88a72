// Making, opening and removing the repositories of snapshots.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/held_folder.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/service.hpp"
#include "snapshot_git.hpp"
#include "snapshot_helpers.hpp"
#include "snapshot_work_files.hpp"

namespace mirbex::file::snapshot {

namespace fs = std::filesystem;
using detail::git_error_text;
using detail::last_error;
using detail::libgit2;

const std::string_view kExcludeRules =
    "node_modules/\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n.DS_Store\nThumbs.db\n*.pyc\n.env\n"
    ".env.local\n.next/\n.nuxt/\n.output/\n";

namespace {

// Whether `path` has readable metadata (of the link itself unless `follow`).
bool has_metadata(const fs::path& path, bool follow) {
  std::error_code ec;
  const auto status = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Refuses a snapshot folder that is not this user's own plain folder; true
// when there is one, false when nothing is there.
std::expected<bool, std::string> own_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error_text(last_error()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a directory"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("it is owned by another user"));
  return true;
}

}  // namespace

FileResult<void> git_ready() {
  const auto& loaded = detail::load_git();
  if (!loaded) return std::unexpected(FileError::internal("git library unavailable: " + loaded.error()));
  return {};
}

FileResult<fs::path> resolve_workspace(const std::string& workspace) {
  if (workspace.find('\0') != std::string::npos || !has_metadata(workspace, true))
    return std::unexpected(FileError::not_found("Workspace not found: " + workspace));
  std::error_code ec;
  auto canonical = fs::canonical(workspace, ec);
  if (ec)
    return std::unexpected(
        os_failure(fmt::format("Failed to canonicalize workspace path {}", workspace), ec));
  return canonical;
}

bool has_own_repository(const fs::path& workspace) {
  struct stat st {};
  return ::lstat((workspace / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileResult<void> init_snapshot_repo(const WorkspaceState& state, const std::string& workspace_text) {
  const fs::path& workspace = state.workspace;
  const fs::path& folder = state.repo_path;
  const auto& git = libgit2();
  const std::string folder_text = path_text(folder);
  auto existing = own_folder(folder);
  if (!existing)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to clean up existing snapshot dir {}: {}", folder_text, existing.error())));
  std::error_code ec;
  if (*existing) {
    // A link inside is removed, never followed.
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(os_failure("Failed to clean up existing snapshot dir " + folder_text, ec));
  }
  if (auto made = common::create_private_directories(folder.parent_path()); !made) ec = made.error().code();
  if (ec) return std::unexpected(os_failure("Failed to create snapshot dir " + folder_text, ec));
  if (auto made = ensure_private_dir(folder); !made)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to create snapshot dir {}: {}", folder_text, made.error().text())));

  // (libgit2 makes the folder by name when it is missing: it is given the
  // folder where it is now, should the data folder have been moved.)
  git_repository* raw = nullptr;
  if (git.repository_init(&raw, common::place_now(folder).c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to init snapshot repo at " + folder_text));
  const Repository repo(raw);
  if (git.repository_set_workdir(repo.get(), workspace.c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to set workdir to " + path_text(workspace)));
  {
    git_config* config_raw = nullptr;
    if (git.repository_config(&config_raw, repo.get()) < 0)
      return std::unexpected(git_failure("Failed to open repo config"));
    const Config config(config_raw);
    if (git.config_set_string(config.get(), "core.worktree", workspace_text.c_str()) < 0)
      return std::unexpected(git_failure("Failed to set core.worktree to " + workspace_text));
  }

  const fs::path info = folder / ".git" / "info";
  if (auto made = common::create_private_directories(info); !made) ec = made.error().code();
  if (ec) return std::unexpected(os_failure("Failed to create info dir " + path_text(info), ec));
  auto exclude = common::open_private_file(info / "exclude", O_WRONLY | O_CREAT | O_TRUNC);
  if (!exclude)
    return std::unexpected(FileError::internal("Failed to write exclude rules: " + exclude.error().reason()));
  std::string rules(kExcludeRules);
  for (const auto& excluded : state.excluded) {
    auto resolved = try_canonical(excluded);
    const auto rest = resolved ? common::relative_under(*resolved, workspace) : std::nullopt;
    if (rest && !rest->empty()) rules += "/" + rest->generic_string() + "/\n";
  }
  // The same folders (or their files) mounted again below the workspace,
  // each named literally.
  for (const auto& mount : mounts_of(state.excluded, workspace)) {
    const auto rest = common::relative_under(mount, workspace);
    if (!rest || rest->empty()) continue;
    rules += '/';
    for (const char c : rest->generic_string()) {
      if (std::string_view("\\*?[]!# ").find(c) != std::string_view::npos) rules += '\\';
      rules += c;
    }
    rules += '\n';
  }
  if (auto written = common::write_fully(exclude->get(), rules); !written)
    return std::unexpected(
        os_failure("Failed to write exclude rules", {written.error(), std::generic_category()}));
  exclude->reset();

  auto index = repository_index(repo.get());
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto added = add_all_files(repo.get(), index->get(), state, "Failed to add files to index"); !added)
    return added;
  if (git.index_write(index->get()) < 0) return std::unexpected(git_failure("Failed to write index"));
  git_oid tree_id;
  if (git.index_write_tree(&tree_id, index->get()) < 0)
    return std::unexpected(git_failure("Failed to write tree"));
  git_tree* tree_raw = nullptr;
  if (git.tree_lookup(&tree_raw, repo.get(), &tree_id) < 0)
    return std::unexpected(git_failure("Failed to find tree"));
  const Tree tree(tree_raw);

  git_signature* signature_raw = nullptr;
  if (git.signature_now(&signature_raw, "mirbex", "snapshot@mirbex.localhost") < 0)
    return std::unexpected(git_failure("Failed to create signature"));
  const Signature signature(signature_raw);
  git_oid commit_id;
  if (git.commit_create(&commit_id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr,
                        "Initial snapshot", tree.get(), 0, nullptr) < 0)
    return std::unexpected(git_failure("Failed to create initial commit"));
  return {};
}

namespace {

// How deep a repository folder may nest its folders.
constexpr int kMaxGitDepth = 32;

// Why the folder open as `dir` (shown as `shown`) or anything below it is
// no part of a repository of its own: a link, or folders nested past the
// limit.
std::optional<std::string> foreign_entry_below(int dir, const std::string& shown, int depth) {
  if (depth > kMaxGitDepth) return fmt::format("{} is nested too deeply", shown);
  common::UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return fmt::format("{} cannot be listed: {}", shown, os_error_text(last_error()));
  listed.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = fmt::format("{}/{}", shown, name);
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fmt::format("{} cannot be examined: {}", path, os_error_text(last_error()));
    if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", path);
    if (!S_ISDIR(st.st_mode)) continue;
    const common::UniqueFd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fmt::format("{} cannot be opened: {}", path, os_error_text(last_error()));
    if (auto foreign = foreign_entry_below(sub.get(), path, depth + 1)) return foreign;
  }
  return std::nullopt;
}

// Why the `.git` of `folder` is not a repository of that folder's own: it
// must be a plain folder of this user, naming no common folder
// (`commondir`) and borrowing no objects (`objects/info/alternates`), with
// no link anywhere inside, so that nothing the library reads or writes
// through it lies elsewhere.
std::optional<std::string> foreign_repository(const fs::path& folder) {
  const std::string shown = path_text(folder / ".git");
  auto root = common::open_root(folder);
  if (!root)
    return fmt::format("{} cannot be opened: {}", path_text(folder),
                       os_error_text({root.error(), std::system_category()}));
  const common::UniqueFd git_dir(
      ::openat(root->get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git_dir) return fmt::format("{} is not a folder", shown);
  struct stat st {};
  if (::fstat(git_dir.get(), &st) != 0 || st.st_uid != ::geteuid())
    return fmt::format("{} is not this user's", shown);
  for (const char* redirect : {"commondir", "objects/info/alternates"}) {
    if (::fstatat(git_dir.get(), redirect, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return fmt::format("{} has {}: it would reach another repository", shown, redirect);
  }
  return foreign_entry_below(git_dir.get(), shown, 0);
}

// The same of a repository the library opened: no common folder of its
// own, and no object store but the two of its own folder (a borrowed store
// adds its own).
std::optional<std::string> foreign_opened(git_repository* repo) {
  const auto& git = libgit2();
  const char* path = git.repository_path(repo);
  const char* common = git.repository_commondir(repo);
  if (path == nullptr || common == nullptr || std::string_view(path) != std::string_view(common))
    return "it names a common folder elsewhere";
  git_odb* odb_raw = nullptr;
  if (git.repository_odb(&odb_raw, repo) < 0) return "its object store cannot be opened: " + git_error_text();
  const Odb odb(odb_raw);
  if (git.odb_num_backends(odb.get()) != 2) return "it borrows objects from elsewhere";
  return std::nullopt;
}

}  // namespace

FileResult<Repository> open_repo(const WorkspaceState& state, const std::string& what) {
  const auto& git = libgit2();
  const fs::path git_dir = state.repo_path / ".git";
  // A repository that reaches elsewhere is refused with its reason (the
  // caller's folder is what is wrong, not the server); one that is gone is
  // a failure to open it.
  const auto refuse = [&](const std::string& why) {
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(git_dir, ec));
    auto text = fmt::format("{}: {}", what, why);
    return std::unexpected(present ? FileError::bad_request(std::move(text))
                                   : FileError::internal(std::move(text)));
  };
  if (auto foreign = foreign_repository(state.repo_path)) return refuse(*foreign);
  // Opened as a bare repository (its configuration's work tree never read)
  // from that folder itself (never a `.git` inside it), then given the
  // workspace as its work tree. The environment's GIT_DIR,
  // GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_INDEX_FILE
  // and the like are read only by an open from the environment, which this
  // is not.
  git_repository* raw = nullptr;
  if (git.repository_open_ext(
          &raw, git_dir.c_str(),
          GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT | GIT_REPOSITORY_OPEN_BARE,
          nullptr) < 0)
    return std::unexpected(git_failure(what));
  Repository repo(raw);
  // What was opened is checked again: the folder may have changed since.
  if (auto foreign = foreign_opened(repo.get())) return refuse(*foreign);
  if (git.repository_set_workdir(repo.get(), state.workspace.c_str(), 0) < 0)
    return std::unexpected(git_failure("Failed to set workdir to " + path_text(state.workspace)));
  return repo;
}

FileResult<Repository> open_repo(const WorkspaceState& state) {
  return open_repo(state, "Failed to open git repo at " + path_text(state.repo_path));
}

SnapshotInfo build_info(SnapshotMode mode, git_repository* repo) {
  SnapshotInfo info{mode, std::nullopt};
  if (mode != SnapshotMode::GitRepo) return info;
  const auto& git = libgit2();
  git_reference* head_raw = nullptr;
  if (git.repository_head(&head_raw, repo) < 0) return info;
  const Reference head(head_raw);
  const char* name = git.reference_shorthand(head.get());
  if (name != nullptr && common::text::is_valid_utf8(name)) info.branch = name;
  return info;
}

FileResult<std::vector<std::string>> list_branches(git_repository* repo) {
  const auto& git = libgit2();
  git_branch_iterator* iterator_raw = nullptr;
  if (git.branch_iterator_new(&iterator_raw, repo, GIT_BRANCH_LOCAL) < 0)
    return std::unexpected(git_failure("Failed to list branches"));
  const BranchIterator iterator(iterator_raw);
  std::vector<std::string> names;
  for (;;) {
    git_reference* branch_raw = nullptr;
    git_branch_t type{};
    const int rc = git.branch_next(&branch_raw, &type, iterator.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) return std::unexpected(git_failure("Failed to read branch"));
    const Reference branch(branch_raw);
    const char* name = nullptr;
    if (git.branch_name(&name, branch.get()) < 0)
      return std::unexpected(git_failure("Failed to get branch name"));
    if (name != nullptr && common::text::is_valid_utf8(name)) names.emplace_back(name);
  }
  return names;
}

FileResult<void> remove_snapshot_folder(const fs::path& folder) {
  const std::string folder_text = path_text(folder);
  auto existing = own_folder(folder);
  if (!existing)
    return std::unexpected(FileError::internal(
        fmt::format("Failed to remove snapshot dir {}: {}", folder_text, existing.error())));
  if (!*existing) return {};
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(os_failure("Failed to remove snapshot dir " + folder_text, ec));
  return {};
}

}  // namespace mirbex::file::snapshot
