// Ensuring a tool at run time (the tool root, the bundled copy or an npm
// preparation, under the install locks) and preparing tools into a bundle.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "acp_internal.hpp"
#include "cells.hpp"
#include "install_locks.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace mirbex::runtime::acp_tool_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Where the logs of a failed preparation are kept, in the managed ACP tools
// folder (beside its ".staging").
constexpr std::string_view kKeptLogs = ".failed-logs";
// The most of one such log that is kept (npm's logs of a failed install are
// far smaller).
constexpr std::size_t kKeptLogCap = std::size_t{64} << 20;
// How many such logs are kept: the newest; older ones go as a new one comes.
constexpr std::size_t kKeptLogCount = 5;

common::async::Mutex& install_lock() {
  static common::async::Mutex lock;  // INSTALL_LOCK: one for both tools
  return lock;
}

std::string staging_name(ManagedAcpTool tool, const AcpPlatformSpec& platform) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}-{}-{}", tool_id(tool), pinned_version(tool), platform.platform_key, nanos);
}

// Makes an empty staging folder: whatever stands there goes first.
std::expected<void, ManagedAcpToolError> fresh_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto made = common::create_private_directories(staging); !made)
    return std::unexpected(ManagedAcpToolError::io(made.error().code()));
  return {};
}

// Removes what earlier preparations left in the staging parent `folder`
// (a run ended by a signal while npm ran leaves npm's cache and a half
// project there). Called before a preparation begins, by the only writer of
// that folder at that moment (under the install locks, or the bundle
// command, which is the bundle's only writer): nothing in it is live.
void remove_half_made(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    left.push_back(it->path());
  for (const auto& path : left) {
    std::error_code rc;
    fs::remove_all(path, rc);
    if (rc)
      acp_tool_logger()->warn(
          "failed to remove an earlier managed ACP staging directory staging_root={} error={}", path.string(),
          rc.message());
  }
}

// The staging folder goes with the preparation however that ends, also when
// it is abandoned half-way (its frame destroyed while npm runs).
class StagingRemoval {
 public:
  explicit StagingRemoval(fs::path staging) : staging_(std::move(staging)) {}
  ~StagingRemoval() {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
  }
  StagingRemoval(const StagingRemoval&) = delete;
  StagingRemoval& operator=(const StagingRemoval&) = delete;

 private:
  fs::path staging_;
};

// The folders of a tool's target in the bundle (acp/<tool>/<version>/<key>)
// that a failed preparation made and left empty go, deepest first; a folder
// that holds anything (an earlier tool, another version) stays, and so does
// every folder above it.
void remove_empty_target_folders(const fs::path& target) {
  fs::path at = target;
  for (int level = 0; level < 4; ++level, at = at.parent_path()) {
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) continue;
    if (ec || status.type() != fs::file_type::directory || !fs::is_empty(at, ec) || ec || !fs::remove(at, ec))
      return;
  }
}

// The same once the preparation ends however it ends (a failure, or a stop
// that unwinds it half-way); a prepared tool's folders hold it and stay.
class EmptyTargetRemoval {
 public:
  explicit EmptyTargetRemoval(fs::path target) : target_(std::move(target)) {}
  ~EmptyTargetRemoval() { remove_empty_target_folders(target_); }
  EmptyTargetRemoval(const EmptyTargetRemoval&) = delete;
  EmptyTargetRemoval& operator=(const EmptyTargetRemoval&) = delete;

 private:
  fs::path target_;
};

void remove_staging(ManagedAcpTool tool, const fs::path& staging, const char* warning) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    acp_tool_logger()->warn("{} tool={} version={} staging_root={} error={}", warning, tool_id(tool),
                            pinned_version(tool), staging.string(), ec.message());
}

// The files of the staging folder that a failure names (npm's "A complete
// log of this run can be found in: <staging>/npm-cache/_logs/...") are
// copied into `kept` before the staging folder goes, and the failure names
// the copies instead: what it points to is still there to be read.
// Leaves the newest kKeptLogCount files of `kept` (by time written, then
// name), `newest` among them.
void prune_kept_logs(const fs::path& kept, const fs::path& newest) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(kept, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    if (!it->is_regular_file(one) || it->is_symlink(one)) continue;
    const auto written = it->last_write_time(one);
    if (!one) files.emplace_back(written, it->path());
  }
  if (files.size() <= kKeptLogCount) return;
  std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
    if ((a.second == newest) != (b.second == newest)) return a.second == newest;
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  for (std::size_t i = kKeptLogCount; i < files.size(); ++i) {
    std::error_code gone;
    fs::remove(files[i].second, gone);
  }
}

void keep_named_files(ManagedAcpToolError& error, const fs::path& staging, const fs::path& kept) {
  const std::string prefix = staging.string() + "/";
  for (std::string* text : {&error.message, &error.words}) {
    std::size_t at = 0;
    while ((at = text->find(prefix, at)) != std::string::npos) {
      // The staging folder's own path may hold spaces (a bundle or data
      // folder under "My Files"); the name ends after it.
      auto end = text->find_first_of(" \t\r\n\"';,", at + prefix.size());
      if (end == std::string::npos) end = text->size();
      const fs::path named = text->substr(at, end - at);
      const fs::path copy = kept / named.filename();
      // Read as a private file is (no link followed, at most kKeptLogCap
      // bytes) and written as one.
      std::expected<std::string, common::PrivateFileError> content =
          std::unexpected(common::PrivateFileError{});
      if (named.lexically_normal().string().starts_with(prefix))
        content = common::read_private_file(named, kKeptLogCap);
      if (!content || !common::create_private_directories(kept) ||
          !common::replace_private_file(copy, *content)) {
        at = end;
        continue;
      }
      text->replace(at, end - at, copy.string());
      at += copy.string().size();
      prune_kept_logs(kept, copy);
    }
  }
}

asio::awaitable<std::expected<ResolvedNodeRuntime, ManagedAcpToolError>> prepare_node_runtime() {
  std::expected<ResolvedNodeRuntime, node_runtime::NodeRuntimeError> node;
  node = co_await node_runtime::ensure_node_runtime_with_reporter(nullptr);
  if (!node)
    co_return std::unexpected(
        acp_error("prepare managed Node runtime: {}", {{node.error().message, node.error().words}}));
  co_return std::move(*node);
}

}  // namespace

std::expected<fs::path, ManagedAcpToolError> prepare_staging_root(ManagedAcpTool tool,
                                                                  const AcpPlatformSpec& platform) {
  auto folder = cache::managed_acp_tool_root();
  if (!folder) return std::unexpected(ManagedAcpToolError::plain("runtime cache dir unavailable"));
  return *folder / ".staging" / staging_name(tool, platform);
}

fs::path bundle_tool_root(const fs::path& bundle, ManagedAcpTool tool, const AcpPlatformSpec& platform) {
  return bundle / "acp" / tool_id(tool) / pinned_version(tool) / platform.platform_key;
}

fs::path bundle_prepare_staging_root(ManagedAcpTool tool, const AcpPlatformSpec& platform,
                                     const fs::path& bundle) {
  return bundle / ".staging" / staging_name(tool, platform);
}

std::expected<std::optional<ResolvedManagedAcpTool>, ManagedAcpToolError> activate_local_tool_source(
    ManagedAcpTool tool, const AcpPlatformSpec& platform, const fs::path& target,
    const ManagedAcpToolProgressReporter* reporter) {
  using Outcome = std::expected<std::optional<ResolvedManagedAcpTool>, ManagedAcpToolError>;
  if (managed_resources::requires_bundled_resources()) {
    if (auto bundle = managed_resources::bundled_root();
        bundle && !is_folder_at(bundle_tool_root(*bundle, tool, platform)))
      return Outcome(std::nullopt);
  }
  std::optional<fs::path> source;
  for (const auto& root : managed_resources::resource_roots()) {
    const fs::path candidate = bundle_tool_root(root.path, tool, platform);
    if (is_folder_at(candidate)) {
      source = candidate;
      break;
    }
  }
  if (!source) return Outcome(std::nullopt);
  const std::string display(display_name(tool));
  emit_progress(reporter, progress_step(fmt::format("activating managed {} artifact from {}", display,
                                                    source->string()),
                                        RuntimeStatusPhase::Extracting));
  if (auto copied = managed_resources::materialize_directory(*source, target); !copied) {
    acp_tool_logger()->warn(
        "failed to activate local managed ACP tool source tool={} version={} source_root={} target_root={} "
        "error={}",
        tool_id(tool), pinned_version(tool), source->string(), target.string(), copied.error().message());
    return std::unexpected(acp_error("bundled managed {} artifact is invalid under {}: {}",
                                     {own(display), quoted(*source), quoted(copied.error().message())}));
  }
  auto resolved = validate_tool_root(tool, target, reporter);
  if (!resolved) {
    acp_tool_logger()->warn(
        "local managed ACP tool source failed validation tool={} version={} source_root={} target_root={} "
        "error={}",
        tool_id(tool), pinned_version(tool), source->string(), target.string(), resolved.error().message);
    std::error_code ec;
    fs::remove_all(target, ec);
    return std::unexpected(acp_error("bundled managed {} artifact failed validation under {}: {}",
                                     {own(display), quoted(*source), nested(resolved.error())}));
  }
  acp_tool_logger()->info(
      "managed ACP tool activated from local resources tool={} version={} source_root={} target_root={}",
      tool_id(tool), pinned_version(tool), source->string(), target.string());
  return Outcome(std::move(*resolved));
}

asio::awaitable<std::expected<void, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    ManagedAcpTool tool, AcpPlatformSpec platform, const ManagedAcpToolProgressReporter* reporter) {
  auto root = tool_root(tool, platform);
  if (!root) co_return std::unexpected(std::move(root.error()));
  std::error_code ec;
  if (entry_exists_at(*root)) {
    fs::remove_all(*root, ec);
    if (ec) co_return std::unexpected(ManagedAcpToolError::io(ec));
  }
  emit_progress(reporter,
                progress_step(fmt::format("preparing managed {} artifact under local runtime resources",
                                          display_name(tool)),
                              RuntimeStatusPhase::Extracting));
  acp_tool_logger()->info(
      "preparing managed ACP tool into local runtime resources tool={} version={} platform={} "
      "target_root={}",
      tool_id(tool), pinned_version(tool), platform.platform_key, root->string());
  std::expected<ResolvedNodeRuntime, ManagedAcpToolError> node;
  node = co_await prepare_node_runtime();
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto staging = prepare_staging_root(tool, platform);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  remove_half_made(staging->parent_path());
  const StagingRemoval removal(*staging);
  if (auto made = fresh_staging(*staging); !made) co_return std::unexpected(std::move(made.error()));
  std::expected<void, ManagedAcpToolError> prepared;
  prepared = co_await prepare_local_tool_source(tool, platform, reporter, *staging, *root, std::move(*node));
  if (!prepared)
    keep_named_files(prepared.error(), *staging, staging->parent_path().parent_path() / kKeptLogs);
  remove_staging(tool, *staging, "failed to clean up managed ACP local preparation staging directory");
  co_return prepared;
}

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
ensure_managed_acp_tool_with_reporter(ManagedAcpTool tool, const ManagedAcpToolProgressReporter* reporter) {
  const AcpPlatformSpec platform = platform_spec();
  auto root = tool_root(tool, platform);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (auto fast = validate_tool_root(tool, *root, reporter)) co_return std::move(*fast);
  auto guard = co_await install_lock().lock();
  // A second process with the same runtime folder prepares under the same
  // file lock, so a tool is prepared once.
  auto on_wait = [reporter, tool] {
    emit_progress(reporter,
                  progress_step(fmt::format("waiting for another process to finish preparing managed {}",
                                            display_name(tool)),
                                RuntimeStatusPhase::WaitingForLock));
  };
  const auto tools_folder = cache::managed_acp_tool_root();
  if (!tools_folder) co_return std::unexpected(ManagedAcpToolError::plain("runtime cache dir unavailable"));
  const fs::path lock_path = *tools_folder / kInstallLockName;
  std::expected<FileLock, std::error_code> file_lock = std::unexpected(std::error_code());
  file_lock = co_await FileLock::acquire(lock_path, std::move(on_wait), lock_poll_interval());
  if (!file_lock)
    co_return std::unexpected(report_failure(ManagedAcpToolError::io(file_lock.error()), reporter));
  if (auto again = validate_tool_root(tool, *root, reporter)) co_return std::move(*again);
  auto local = activate_local_tool_source(tool, platform, *root, reporter);
  if (!local) co_return std::unexpected(report_failure(std::move(local.error()), reporter));
  if (*local) co_return std::move(**local);
  std::expected<void, ManagedAcpToolError> prepared;
  prepared = co_await maybe_prepare_local_runtime_tool_source(tool, platform, reporter);
  if (!prepared) co_return std::unexpected(report_failure(std::move(prepared.error()), reporter));
  auto resolved = validate_tool_root(tool, *root, reporter);
  if (!resolved) co_return std::unexpected(report_failure(std::move(resolved.error()), reporter));
  co_return std::move(*resolved);
}

asio::awaitable<std::expected<ResolvedCommand, ManagedAcpToolError>> ensure_managed_acp_tool_command(
    ManagedAcpTool tool, const ManagedAcpToolProgressReporter* reporter) {
  std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> resolved;
  resolved = co_await ensure_managed_acp_tool_with_reporter(tool, reporter);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::expected<ResolvedNodeRuntime, ManagedAcpToolError> node;
  node = co_await prepare_node_runtime();
  if (!node) co_return std::unexpected(report_failure(std::move(node.error()), reporter));
  co_return resolved->command(*node);
}

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_managed_acp_tool_to_root(
    fs::path bundle, ManagedAcpTool tool, fs::path kept_logs) {
  const AcpPlatformSpec platform = platform_spec();
  std::expected<ResolvedNodeRuntime, ManagedAcpToolError> node;
  node = co_await prepare_node_runtime();
  if (!node) co_return std::unexpected(std::move(node.error()));
  const fs::path target = bundle_tool_root(bundle, tool, platform);
  const fs::path staging = bundle_prepare_staging_root(tool, platform, bundle);
  // Nothing is written through a link inside the bundle.
  for (const auto& path : {target, staging}) {
    if (auto cleared = managed_resources::clear_links_below(bundle, path); !cleared)
      co_return std::unexpected(ManagedAcpToolError::plain(cleared.error().text));
  }
  remove_half_made(staging.parent_path());
  // (Declared before the staging folder's removal: the target's empty
  // folders go after it.)
  const EmptyTargetRemoval empty_target(target);
  const StagingRemoval removal(staging);
  if (auto made = fresh_staging(staging); !made) co_return std::unexpected(std::move(made.error()));
  std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> prepared;
  prepared =
      co_await prepare_local_tool_source_to_root(tool, platform, nullptr, staging, target, std::move(*node));
  if (!prepared) keep_named_files(prepared.error(), staging, kept_logs);
  remove_staging(tool, staging, "failed to clean up managed ACP bundle preparation staging directory");
  co_return prepared;
}

asio::awaitable<std::size_t> remove_staging_left_by_earlier_runs() {
  const auto tools_folder = cache::managed_acp_tool_root();
  if (!tools_folder) co_return 0;
  const fs::path parent = *tools_folder / ".staging";
  // Nothing to do, nothing touched (not even the lock file made).
  auto nothing_left = [&] {
    std::error_code ec;
    return fs::symlink_status(parent, ec).type() != fs::file_type::directory || fs::is_empty(parent, ec) ||
           ec;
  };
  const bool empty = co_await common::async::run_blocking(nothing_left);
  if (empty) co_return 0;
  // Under both install locks, as a preparation: none runs meanwhile, here
  // or in another process on the same folder, so nothing in it is live.
  auto guard = co_await install_lock().lock();
  std::expected<FileLock, std::error_code> file_lock = std::unexpected(std::error_code());
  file_lock = co_await FileLock::acquire(*tools_folder / kInstallLockName, nullptr, lock_poll_interval());
  if (!file_lock) {
    acp_tool_logger()->warn("failed to lock the managed ACP tools folder to remove earlier staging error={}",
                            file_lock.error().message());
    co_return 0;
  }
  auto sweep = [&] {
    std::size_t before = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) ++before;
    remove_half_made(parent);
    std::size_t after = 0;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) ++after;
    return before - std::min(before, after);
  };
  co_return co_await common::async::run_blocking(sweep);
}

}  // namespace mirbex::runtime::acp_tool_runtime
