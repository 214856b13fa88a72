// The entry to the managed runtime with its process-wide cache and install
// lock, launch-command resolution and the doctor rows.

#include <fmt/format.h>

#include <mutex>

#include "install_locks.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "node_internal.hpp"

namespace mirbex::runtime::node_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One lock for the whole process, built on first use. Waiting on it is a co_await, so it can be
// held across a whole install, which a std::mutex must not be.
common::async::Mutex& install_lock() {
  static common::async::Mutex lock;  // MANAGED_RUNTIME_INSTALL_LOCK
  return lock;
}

// MANAGED_RUNTIME_CACHE: held only to copy, replace or empty the record.
struct CacheSlot {
  std::mutex mutex;
  std::optional<ResolvedNodeRuntime> runtime;
};

// Built on first use. Callers take slot.mutex themselves and never keep it across a co_await.
CacheSlot& managed_runtime_cache() {
  static CacheSlot slot;
  return slot;
}

// The installs finished so far and how the last one failed: a caller that
// waited on the install lock while another caller's install ran takes that
// outcome, and does not start the same download again at once.
struct Attempts {
  std::mutex mutex;
  // Counts installs that succeeded as well as those that failed, and only goes up, so a changed
  // value means that an install ended in between.
  std::uint64_t finished = 0;
  // Belongs to the newest finished install only; empty when that one succeeded.
  std::optional<NodeRuntimeError> last_failure;
};

Attempts& attempts() {
  static Attempts record;
  return record;
}

// The value is a ticket for failure_since: take it before waiting on the install lock and compare
// it afterwards.
std::uint64_t finished_attempts() {
  auto& record = attempts();
  std::lock_guard hold(record.mutex);
  return record.finished;
}

// The failure of the install that finished after `seen`, if the last did.
std::optional<NodeRuntimeError> failure_since(std::uint64_t seen) {
  // An unchanged count means nothing finished in the meantime, so an older failure is not handed
  // out. With seen = 3 and finished = 4 the caller gets the outcome of the fourth install, which
  // is empty if it succeeded.
  auto& record = attempts();
  std::lock_guard hold(record.mutex);
  if (record.finished == seen) return std::nullopt;
  return record.last_failure;
}

// Count and failure change under one lock, so a reader never sees the new count beside the old
// failure. Passing nullopt after a success clears an earlier failure.
void record_attempt(std::optional<NodeRuntimeError> failure) {
  auto& record = attempts();
  std::lock_guard hold(record.mutex);
  ++record.finished;
  record.last_failure = std::move(failure);
}

// The copy is made before the lock is taken, so the mutex is held just for a move.
void store(const ResolvedNodeRuntime& runtime) {
  ResolvedNodeRuntime copy = runtime;
  auto& slot = managed_runtime_cache();
  std::lock_guard hold(slot.mutex);
  slot.runtime = std::move(copy);
}

}  // namespace

void emit_runtime_ready(const NodeRuntimeProgressReporter* reporter, const ResolvedNodeRuntime& runtime) {
  // Returning early also saves formatting a message that nobody would receive.
  if (reporter == nullptr) return;
  emit_progress(reporter, progress_step(fmt::format("{} Node runtime {} is ready",
                                                    source_text(runtime.source), runtime.version.to_string()),
                                        RuntimeStatusPhase::Ready));
}

void log_runtime_selected(const ResolvedNodeRuntime& runtime) {
  node_logger()->info("node runtime selected source={} version={} root={} node={} npm={} npx={}",
                      source_text(runtime.source), runtime.version.to_string(), runtime.root.string(),
                      runtime.node.string(), runtime.npm_program.string(), runtime.npx_program.string());
}

// A cached record is a hint, not proof: its folder is validated again on each call, since the
// files can change after they were stored. An empty result means the caller has to go on to the
// install path, whether nothing was cached or validation failed.
asio::awaitable<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(
    const NodeRuntimeProgressReporter* reporter) {
  // Work on a copy so that the mutex is released before the co_await below; the coroutine may
  // suspend there and resume on another thread.
  std::optional<ResolvedNodeRuntime> copy;
  {
    auto& slot = managed_runtime_cache();
    std::lock_guard hold(slot.mutex);
    copy = slot.runtime;
  }
  if (!copy) co_return std::nullopt;
  auto validated = co_await managed::validate_managed_runtime(copy->root, reporter);
  if (!validated) {
    node_logger()->warn("managed node runtime cache invalidated error={} root={}", validated.error().message,
                        copy->root.string());
    // Emptying the slot lets later calls skip this check and go straight to the install path.
    auto& slot = managed_runtime_cache();
    std::lock_guard hold(slot.mutex);
    slot.runtime.reset();
    co_return std::nullopt;
  }
  emit_runtime_ready(reporter, *validated);
  // Keep what validation just read from disk in place of the older record.
  store(*validated);
  co_return std::move(*validated);
}

// The cache is tried twice, before and after the install lock, so the usual case takes no install
// lock and callers that queued up share one install. A failure taken over from another caller goes
// through install_error, because this caller's reporter has not heard of it.
asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> ensure_node_runtime_with_reporter(
    const NodeRuntimeProgressReporter* reporter) {
  if (auto hit = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*hit);
    co_return std::move(*hit);
  }
  // Must be read before the lock is awaited. Say it reads 0 and another caller's install then
  // fails: the count becomes 1 and failure_since(0) returns that failure. Read after the wait, it
  // would be 1 already and the same download would start again.
  const std::uint64_t seen = finished_attempts();
  auto guard = co_await install_lock().lock();
  // The previous holder of the lock may have stored a runtime while this caller waited.
  if (auto hit = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*hit);
    co_return std::move(*hit);
  }
  // An install ran while this caller waited and failed: its failure is
  // this caller's too (the next call tries again).
  if (auto joined = failure_since(seen))
    co_return std::unexpected(managed::install_error(std::move(*joined), reporter));
  // The guard lives until the coroutine ends, so the attempt is recorded and the cache filled
  // before the next waiter gets in.
  auto installed = co_await managed::install_and_validate_with_reporter(reporter);
  // The error is copied here because the next line moves it out to the caller.
  record_attempt(installed ? std::nullopt : std::optional<NodeRuntimeError>(installed.error()));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  store(*installed);
  log_runtime_selected(*installed);
  co_return std::move(*installed);
}

// --- launch commands

RuntimeCommandProbe probe_runtime_command(std::string_view command) {
  // Surrounding white space is dropped first, so " npm " still counts as the npm tool. Any slash
  // or backslash then makes it a path, so "./node" is an explicit path and not the managed tool.
  const std::string trimmed(common::trim_white_space(command));
  RuntimeCommandProbe probe;
  if (!trimmed.empty() && (trimmed.front() == '/' || trimmed.find('/') != std::string::npos ||
                           trimmed.find('\\') != std::string::npos)) {
    probe = ExplicitPath{fs::path(trimmed)};
    node_logger()->debug("node runtime probe decided command={} probe=explicit-path", trimmed);
  } else if (trimmed == "node" || trimmed == "npm" || trimmed == "npx") {
    // The match is exact and case-sensitive: "Node" or "node.exe" goes to the PATH lookup instead.
    const NodeTool tool = trimmed == "node"  ? NodeTool::Node
                          : trimmed == "npm" ? NodeTool::Npm
                                             : NodeTool::Npx;
    probe = NodeToolCommand{trimmed, tool};
    node_logger()->debug("node runtime probe decided command={} tool={} probe=node-tool", trimmed,
                         tool_debug_name(tool));
  } else {
    // Also taken by an empty command, which the caller turns into an error without searching.
    probe = PathLookup{trimmed};
    node_logger()->debug("node runtime probe decided command={} probe=path-lookup", trimmed);
  }
  return probe;
}

// Only the three Node tool names can trigger an install; explicit paths and other names are
// resolved without touching the managed runtime. The command is taken by value so that it lives in
// the coroutine frame across suspensions.
asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command_with_reporter(
    std::string command, const NodeRuntimeProgressReporter* reporter) {
  const auto probe = probe_runtime_command(command);
  if (const auto* path = std::get_if<ExplicitPath>(&probe)) {
    // Any error from status, not just a missing file, ends in the "not found" text. Whether the
    // file can be executed is not checked here.
    std::error_code ec;
    (void)fs::status(path->path, ec);
    if (ec) co_return std::unexpected(node_error("command '{}' not found", quoted(path->path)));
    co_return ResolvedCommand{path->path.string(), {}, {}};
  }
  if (const auto* lookup = std::get_if<PathLookup>(&probe)) {
    // An empty name skips the search and fails just like a name that is not in PATH.
    auto found = lookup->name.empty() ? std::nullopt : resolver::resolve_command_path(lookup->name);
    if (!found) co_return std::unexpected(node_error("command '{}' not found in PATH", quoted(lookup->name)));
    co_return ResolvedCommand{std::move(*found), {}, {}};
  }
  // The other two kinds have returned by now, so the get cannot throw.
  const auto tool = std::get<NodeToolCommand>(probe).tool;
  auto runtime = co_await ensure_node_runtime_with_reporter(reporter);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  co_return tool_command(tool, *runtime);
}

asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command(
    std::string command) {
  co_return co_await ensure_runtime_command_with_reporter(std::move(command), nullptr);
}

}  // namespace mirbex::runtime::node_runtime
