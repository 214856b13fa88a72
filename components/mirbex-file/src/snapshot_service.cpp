/*
 * Keeps one record per workspace saying where its git repository lives, and answers requests about
 * changes, staging and branches from it. `init` decides between the folder's own repository and a
 * temporary one and stores the outcome in a shared map, so it has to succeed before the other
 * operations find anything; only `dispose` accepts an unknown workspace. Those operations copy the
 * record, then open the repository and do their work in a single task on the blocking pool. No
 * repository handle outlives its task: the map and the `init` locks are what requests share.
 */
#include "mirbex/file/snapshot_service.hpp"

#include <fmt/core.h>

#include "blocking.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/common/siphash.hpp"
#include "mirbex/file/path_safety.hpp"
#include "snapshot_helpers.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::on_blocking_pool;

namespace {

// What a failed blocking task of this service is called.
constexpr const char* kTask = "Blocking";

// Opens the workspace's repository after the library is there.
FileResult<snapshot::Repository> open_state(const WorkspaceState& state) {
  if (auto ready = snapshot::git_ready(); !ready) return std::unexpected(std::move(ready.error()));
  return snapshot::open_repo(state);
}

// `work(repository, state)` on the workspace's repository, opened afresh, as
// one task on the blocking pool; a workspace without state fails first.
template <class F>
auto on_repository(FileResult<WorkspaceState> state, F& work)
    -> asio::awaitable<std::invoke_result_t<F&, git_repository*, const WorkspaceState&>> {
  using Result = std::invoke_result_t<F&, git_repository*, const WorkspaceState&>;
  // Both early failures are returned as `Result`, so `work` has to return a FileResult of some
  // kind.
  if (!state) co_return std::unexpected(std::move(state.error()));
  // `body` refers to `state` in this coroutine's frame and to `work` in the caller's. An awaitable
  // does not start until it is awaited, so callers keep `work` in a named local and await the call
  // at once; a temporary or a stored awaitable could leave the reference dangling.
  auto body = [&]() -> Result {
    auto repo = open_state(*state);
    if (!repo) return std::unexpected(std::move(repo.error()));
    return work(repo->get(), *state);
  };
  co_return co_await on_blocking_pool(body, kTask);
}

// What `init` reports of a workspace it knows already.
asio::awaitable<FileResult<SnapshotInfo>> report_info(WorkspaceState state) {
  // The mode is the one recorded by `init`. A repository created in the folder later does not
  // change it while the record stands.
  auto work = [](git_repository* repo, const WorkspaceState& known) -> FileResult<SnapshotInfo> {
    return snapshot::build_info(known.mode, repo);
  };
  FileResult<WorkspaceState> known(std::move(state));
  co_return co_await on_repository(std::move(known), work);
}

// Carries both results of one pool task back to `init`: the state goes into the map, the info to
// the caller.
struct Initialised {
  WorkspaceState state;
  SnapshotInfo info;
};

// The blocking part of `init` for the canonical workspace `canonical`.
FileResult<Initialised> initialise(const fs::path& canonical, const std::vector<fs::path>& excluded) {
  // Checked here as well as in `open_state`, because the steps below come before any repository is
  // opened.
  if (auto ready = snapshot::git_ready(); !ready) return std::unexpected(std::move(ready.error()));
  const std::string text = path_text(canonical);
  // Starts as a folder with its own repository, where workspace and repository are the same path.
  // The branch below must change mode and path together: `dispose` deletes `repo_path` for any
  // mode but GitRepo, so a Snapshot state still holding the canonical path would cost the user the
  // workspace itself.
  WorkspaceState state{canonical, canonical, SnapshotMode::GitRepo, excluded};
  if (!snapshot::has_own_repository(canonical)) {
    state.mode = SnapshotMode::Snapshot;
    state.repo_path = temp_repo_path(text);
    if (auto made = snapshot::init_snapshot_repo(state, text); !made)
      return std::unexpected(std::move(made.error()));
  }
  // A new repository is opened too, so a state is handed back only once its repository has proved
  // usable.
  auto repo = snapshot::open_repo(state, "Failed to open repo after init");
  if (!repo) return std::unexpected(std::move(repo.error()));
  SnapshotInfo info = snapshot::build_info(state.mode, repo->get());
  return Initialised{std::move(state), std::move(info)};
}

}  // namespace

// Names the folder by a hash of the text, padded to 16 hex digits: a hash of 0x2a gives
// mirbex-snapshot-000000000000002a. The caller passes the canonical path, so different spellings
// of one folder reach the same name.
std::filesystem::path temp_repo_path(std::string_view workspace_text) {
  common::SipHasher13 hasher;
  hasher.write(workspace_text);
  // This byte cannot occur in UTF-8 text, so it marks the end. It is part of the hashed input:
  // without it every folder name would change.
  hasher.write_u8(0xFF);
  return system_temp_dir() / fmt::format("mirbex-snapshot-{:016x}", hasher.finish());
}

struct SnapshotService::Shared {
  // By the workspace text exactly as sent.
  common::ShardedMap<std::string, WorkspaceState, std::hash<std::string_view>> workspaces{1};
  // `init` of one canonical folder runs one at a time.
  common::async::KeyedMutex<std::string> init_locks;
  // Set in the constructor and only read afterwards, so pool threads use it without a lock.
  std::vector<fs::path> excluded;

  // Returns a copy, so a running request keeps its state even if `dispose` erases the entry
  // meanwhile.
  std::optional<WorkspaceState> find(const std::string& workspace) const {
    return workspaces.read(std::string_view(workspace),
                           [&](const auto& map) -> std::optional<WorkspaceState> {
                             const auto it = map.find(workspace);
                             if (it == map.end()) return std::nullopt;
                             return it->second;
                           });
  }
};

SnapshotService::SnapshotService(std::vector<fs::path> excluded) : shared_(std::make_unique<Shared>()) {
  shared_->excluded = std::move(excluded);
}
// Defined here because destroying the unique_ptr needs the complete `Shared`.
SnapshotService::~SnapshotService() = default;

// Matches the text exactly: another spelling of an initialised folder is still a bad request until
// `init` has been called with it.
FileResult<WorkspaceState> SnapshotService::get_state(const std::string& workspace) const {
  auto state = shared_->find(workspace);
  if (!state) return std::unexpected(FileError::bad_request("Workspace not initialized: " + workspace));
  return std::move(*state);
}

// Looks in the map, resolves the folder, takes its lock, looks again, and only then builds. The
// lock goes by canonical path but the map by the text sent, so a second spelling of a folder waits
// for the first and then runs `initialise` itself.
asio::awaitable<FileResult<SnapshotInfo>> SnapshotService::init(std::string workspace) {
  FileResult<SnapshotInfo> info;
  std::optional<WorkspaceState> known = shared_->find(workspace);
  if (known) {
    info = co_await report_info(std::move(*known));
    co_return info;
  }
  auto resolve = [&] { return snapshot::resolve_workspace(workspace); };
  FileResult<fs::path> canonical;
  canonical = co_await on_blocking_pool(resolve, kTask);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));

  // Two calls that both missed the map: the later one finds the earlier's
  // entry once it has the lock, and only reports.
  std::string lock_key = path_text(*canonical);
  // Held until the coroutine returns, so it covers both the build and the map write. Released
  // earlier, it would let a second `init` work on the same temporary repository.
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await shared_->init_locks.lock(std::move(lock_key));
  known = shared_->find(workspace);
  if (known) {
    info = co_await report_info(std::move(*known));
    co_return info;
  }
  auto build = [&] { return initialise(*canonical, shared_->excluded); };
  FileResult<Initialised> made;
  made = co_await on_blocking_pool(build, kTask);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Written only after success: a failed `init` leaves no entry, and the next call starts over.
  shared_->workspaces.write(std::string_view(workspace),
                            [&](auto& map) { map.insert_or_assign(workspace, made->state); });
  co_return std::move(made->info);
}

asio::awaitable<FileResult<SnapshotInfo>> SnapshotService::get_info(std::string workspace) {
  auto state = get_state(workspace);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return co_await report_info(std::move(*state));
}

asio::awaitable<FileResult<CompareResult>> SnapshotService::compare(std::string workspace) {
  auto work = [](git_repository* repo, const WorkspaceState& state) {
    return snapshot::parse_statuses(repo, state);
  };
  // The lookup is not checked here, since `on_repository` returns its error before using the pool.
  // The operations below rely on the same.
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<std::optional<std::string>>> SnapshotService::get_baseline_content(
    std::string workspace, std::string file_path) {
  // `file_path` is a by-value parameter held in the coroutine frame, so the reference stays valid
  // on the pool thread until the await ends.
  auto work = [&](git_repository* repo, const WorkspaceState& state) {
    return snapshot::read_baseline(repo, state, file_path);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::stage_file(std::string workspace, std::string file_path) {
  auto work = [&](git_repository* repo, const WorkspaceState& state) {
    return snapshot::stage_single_file(repo, state, file_path);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::stage_all(std::string workspace) {
  auto work = [](git_repository* repo, const WorkspaceState& state) {
    return snapshot::stage_all_with_deletions(repo, state);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::unstage_file(std::string workspace,
                                                                std::string file_path) {
  // The state goes unused: unstaging changes the index from HEAD and leaves the work files alone.
  auto work = [&](git_repository* repo, const WorkspaceState&) {
    return snapshot::unstage_single_file(repo, file_path);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::unstage_all(std::string workspace) {
  auto work = [](git_repository* repo, const WorkspaceState&) { return snapshot::unstage_all_files(repo); };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::discard_file(std::string workspace, std::string file_path,
                                                                FileChangeOperation operation) {
  auto work = [&](git_repository* repo, const WorkspaceState& state) {
    return snapshot::discard_single_file(repo, state, file_path, operation);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

// Unstages and discards in one task, in that order. For a new file that was staged, the discard
// alone deletes the work file but leaves its index entry; unstaging first drops that entry, as
// HEAD has no such path.
asio::awaitable<FileResult<void>> SnapshotService::reset_file(std::string workspace, std::string file_path,
                                                              FileChangeOperation operation) {
  auto work = [&](git_repository* repo, const WorkspaceState& state) {
    // Nothing staged (or no baseline to unstage against): the discard alone.
    (void)snapshot::unstage_single_file(repo, file_path);
    return snapshot::discard_single_file(repo, state, file_path, operation);
  };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<std::vector<std::string>>> SnapshotService::get_branches(std::string workspace) {
  auto work = [](git_repository* repo, const WorkspaceState&) { return snapshot::list_branches(repo); };
  auto state = get_state(workspace);
  co_return co_await on_repository(std::move(state), work);
}

asio::awaitable<FileResult<void>> SnapshotService::dispose(std::string workspace) {
  // Found and erased within one write, so of two concurrent calls only one receives the state and
  // removes the folder.
  auto removed = shared_->workspaces.write(std::string_view(workspace), [&](auto& map) {
    std::optional<WorkspaceState> state;
    if (auto it = map.find(workspace); it != map.end()) {
      state = std::move(it->second);
      map.erase(it);
    }
    return state;
  });
  // An unknown workspace counts as success, so a repeated call does no harm. In GitRepo mode
  // `repo_path` is the user's own folder and must stay.
  if (!removed || removed->mode == SnapshotMode::GitRepo) co_return FileResult<void>();
  // The entry is already gone here: if the removal fails, the error is returned but the workspace
  // stays uninitialised.
  auto body = [&] { return snapshot::remove_snapshot_folder(removed->repo_path); };
  co_return co_await on_blocking_pool(body, kTask);
}

}  // namespace mirbex::file
