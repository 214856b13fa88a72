// The install flow under the install file lock: reuse a valid install,
// activate the bundled copy, or download and validate, reinstalling once.

#include <fmt/format.h>

#include "mirbex/common/private_files.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "node_internal.hpp"

namespace mirbex::runtime::node_runtime::managed {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The seam is read at each acquire; without an override the lock file is polled every 200 ms.
std::chrono::milliseconds lock_poll_interval() {
  return current_seams().lock_poll.value_or(std::chrono::milliseconds(200));
}

}  // namespace

// The lock file sits beside the install folders, not inside one, so removing an install folder
// during a reinstall leaves the held lock alone.
fs::path install_lock_path(const fs::path& folder) { return folder / kInstallLockName; }

// Guards against other processes, while the install lock in entry.cpp covers callers within this
// one. The wait callback keeps the reporter pointer, so the reporter must outlive the wait.
asio::awaitable<std::expected<InstallLockGuard, std::error_code>> InstallLockGuard::acquire(
    fs::path path, const NodeRuntimeProgressReporter* reporter) {
  auto on_wait = [reporter] {
    emit_progress(reporter, progress_step("waiting for another process to finish preparing managed Node",
                                          RuntimeStatusPhase::WaitingForLock));
  };
  auto lock = co_await FileLock::acquire(std::move(path), std::move(on_wait), lock_poll_interval());
  if (!lock) co_return std::unexpected(lock.error());
  co_return InstallLockGuard(std::move(*lock));
}

asio::awaitable<std::expected<std::optional<ResolvedNodeRuntime>, NodeRuntimeError>>
activate_local_runtime_source(fs::path node_root, PlatformSpec spec,
                              const NodeRuntimeProgressReporter* reporter) {
  using Outcome = std::expected<std::optional<ResolvedNodeRuntime>, NodeRuntimeError>;
  // There are three outcomes. A runtime means the bundled copy is in place, an error ends the
  // install, and an empty optional means there is no bundled source and the caller may download.
  const std::string name = spec.directory_name();
  const fs::path install_dir = node_root / name;
  // Where bundled resources are required, a missing bundle is an error here and does not lead to a
  // download.
  if (managed_resources::requires_bundled_resources()) {
    auto bundle = managed_resources::bundled_root_candidate();
    if (!bundle)
      co_return Outcome(
          std::unexpected(NodeRuntimeError::plain("bundled managed resources root unavailable")));
    // The layout is node/<directory name> under the bundle root, with the same directory name as
    // the install folder.
    const fs::path expected = *bundle / "node" / name;
    if (!is_folder(expected))
      co_return Outcome(
          std::unexpected(node_error("bundled Node runtime missing under {}", quoted(expected))));
  }
  const auto candidates = managed_resources::node_sources(name);
  if (candidates.empty()) co_return Outcome(std::nullopt);
  // Only the first candidate is tried; if it fails, the next one is not used.
  const fs::path source = candidates.front().path;
  emit_progress(reporter,
                progress_step(fmt::format("activating bundled Node runtime from {}", source.string()),
                              RuntimeStatusPhase::Extracting));
  // The copy goes to the install folder, so bundled and downloaded runtimes end up in the same
  // place. The text "bundled Node runtime is invalid" is what classify_error maps to
  // BundledResourceInvalid.
  if (auto copied = managed_resources::materialize_directory(source, install_dir); !copied) {
    managed_logger()->warn(
        "failed to activate local node runtime source source=bundled source_root={} target_root={} error={}",
        source.string(), install_dir.string(), copied.error().message());
    co_return Outcome(std::unexpected(node_error("bundled Node runtime is invalid under {}: {}",
                                                 quoted(source), copied.error().message())));
  }
  // The activated folder is checked and not the source, since that is where the runtime will be
  // run from.
  auto validated = co_await validate_managed_runtime(install_dir, reporter);
  if (!validated) {
    managed_logger()->warn(
        "local node runtime source failed validation source=bundled source_root={} target_root={} error={}",
        source.string(), install_dir.string(), validated.error().message);
    // The bundled copy itself is never removed, even when the bundle and
    // the install folder are one folder.
    if (!same_folder(source, install_dir)) {
      // A failed removal is ignored; the validation error is the one worth returning.
      std::error_code ec;
      fs::remove_all(install_dir, ec);
    }
    co_return Outcome(std::unexpected(node_error("bundled Node runtime failed validation under {}: {}",
                                                 quoted(source), validated.error())));
  }
  // Validation is given just a folder, so the origin is marked here; the ready message and the log
  // line of the caller print it.
  validated->source = NodeRuntimeSource::Bundled;
  co_return Outcome(std::move(*validated));
}

// The cheapest source comes first: an install already on disk, then the bundled copy, then the
// download. All three are tried under the file lock, so two processes do not write the same folder
// at once.
asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> install_and_validate_with_reporter(
    const NodeRuntimeProgressReporter* reporter) {
  const PlatformSpec spec = platform_spec();
  const auto node_root = cache::node_runtime_root();
  if (!node_root) co_return std::unexpected(NodeRuntimeError::plain("managed node runtime root unavailable"));
  // Has to come before the lock, because the lock file is created inside this folder.
  if (auto made = common::create_private_directories(*node_root); !made)
    co_return std::unexpected(NodeRuntimeError::io_system(made.error().code()));
  std::error_code ec;
  // Held until the coroutine ends, which covers validation and the removal of a broken tree as
  // well as the install itself.
  auto guard = co_await InstallLockGuard::acquire(install_lock_path(*node_root), reporter);
  if (!guard) co_return std::unexpected(NodeRuntimeError::io_system(guard.error()));
  const fs::path install_dir = *node_root / spec.directory_name();

  // Another process may have finished the install during the wait for the lock. No reporter is
  // passed, because a missing install is normal on a first run and should not show up as a
  // failure.
  auto existing = co_await validate_managed_runtime(install_dir, nullptr);
  if (existing) co_return std::move(*existing);
  managed_logger()->warn("managed node runtime validation failed before install error={} root={}",
                         existing.error().message, install_dir.string());

  auto local = co_await activate_local_runtime_source(*node_root, spec, reporter);
  // A bundled copy that exists but fails ends the install; the download is not a fallback for it.
  if (!local) co_return std::unexpected(install_error(std::move(local.error()), reporter));
  if (*local) {
    auto& runtime = **local;
    emit_progress(reporter,
                  progress_step(fmt::format("{} Node runtime {} is ready", source_text(runtime.source),
                                            runtime.version.to_string()),
                                RuntimeStatusPhase::Ready));
    managed_logger()->info("managed node runtime activated from local resources version={} root={} source={}",
                           runtime.version.to_string(), runtime.root.string(), source_text(runtime.source));
    co_return std::move(runtime);
  }

  managed_logger()->info("managed node runtime install started version={} root={} url={}", kNodeVersion,
                         node_root->string(), spec.official_download_url());
  // Filled at the end of pass 1, so it holds a value whenever pass 2 reads it.
  std::optional<NodeRuntimeError> first_error;
  for (int pass = 1; pass <= 2; ++pass) {
    // A failure to install the archive returns at once. The second pass is meant for a tree that
    // was installed but did not validate.
    auto installed = co_await install_archive_with_retry(*node_root, spec, reporter);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    auto validated = co_await validate_managed_runtime(install_dir, reporter);
    if (validated) {
      emit_progress(reporter, progress_step(fmt::format("managed Node runtime {} is ready",
                                                        validated->version.to_string()),
                                            RuntimeStatusPhase::Ready));
      managed_logger()->info("managed node runtime install completed version={} root={}",
                             validated->version.to_string(), validated->root.string());
      co_return std::move(*validated);
    }
    // The second validation failure is final, and the caller gets both errors joined with the kind
    // of the second.
    if (pass == 2) {
      // A tree that does not run is not left to look installed.
      fs::remove_all(install_dir, ec);
      co_return std::unexpected(
          combined_retry_error(std::move(*first_error), std::move(validated.error()), reporter));
    }
    managed_logger()->warn("managed node runtime validation failed after install; retrying error={} root={}",
                           validated.error().message, install_dir.string());
    first_error = std::move(validated.error());
    // Clear the folder so that the second pass does not build on files of the tree that failed. A
    // removal error does not stop the retry.
    fs::remove_all(install_dir, ec);
  }
  co_return std::unexpected(NodeRuntimeError::plain("managed node runtime install failed"));
}

}  // namespace mirbex::runtime::node_runtime::managed
