/*
 * Runs the scripts that an extension's manifest names for install, uninstall, activate and
 * deactivate. The hook kind selects three things that must stay in step: the manifest member with
 * the script path, the name used in logs and errors, and the time limit. A script is checked
 * against the extension folder, spawned with that folder as its working directory, and its outcome
 * becomes a value or an error; only cancellation leaves as an exception.
 */
#include "mirbex/extension/lifecycle.hpp"

#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::extension {

// Deactivate breaks out to the final return, so there is a result on each path. Without a default
// label, compilers can warn when a new enumerator is not handled here.
std::string_view hook_name(LifecycleHookKind kind) {
  switch (kind) {
    case LifecycleHookKind::Install:
      return "onInstall";
    case LifecycleHookKind::Uninstall:
      return "onUninstall";
    case LifecycleHookKind::Activate:
      return "onActivate";
    case LifecycleHookKind::Deactivate:
      break;
  }
  return "onDeactivate";
}

// Built like hook_name, so a new kind needs a case in both; otherwise it would get the deactivate
// limit.
std::chrono::milliseconds HookLimits::of(LifecycleHookKind kind) const {
  switch (kind) {
    case LifecycleHookKind::Install:
      return install;
    case LifecycleHookKind::Uninstall:
      return uninstall;
    case LifecycleHookKind::Activate:
      return activate;
    case LifecycleHookKind::Deactivate:
      break;
  }
  return deactivate;
}

// An empty path counts as no hook, since joining it to the folder would name the folder itself.
// The manifest text is returned unchecked; execute_hook does the path checks.
std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHookKind kind) {
  const std::optional<std::string>* member = nullptr;
  switch (kind) {
    case LifecycleHookKind::Install:
      member = &hooks.on_install;
      break;
    case LifecycleHookKind::Uninstall:
      member = &hooks.on_uninstall;
      break;
    case LifecycleHookKind::Activate:
      member = &hooks.on_activate;
      break;
    case LifecycleHookKind::Deactivate:
      member = &hooks.on_deactivate;
      break;
  }
  if (member == nullptr || !member->has_value() || (*member)->empty()) return std::nullopt;
  return **member;
}

asio::awaitable<std::expected<void, ExtensionError>> execute_hook(std::string folder, std::string hook_path,
                                                                  LifecycleHookKind kind,
                                                                  std::string extension_name,
                                                                  HookLimits limits) {
  const std::string hook(hook_name(kind));
  // An absolute hook_path replaces the folder in this join, and ".." can climb out of it. The
  // comparison of canonical paths below refuses both when they end outside the folder.
  const fs::path script = fs::path(folder) / fs::path(hook_path);
  std::error_code ec;
  (void)fs::status(script, ec);
  // Any failed lookup counts as not found, including a dangling link or a folder that may not be
  // searched.
  if (ec) {
    lifecycle_logger()->warn("lifecycle hook script not found, skipping extension={} hook={} path={}",
                             extension_name, hook, script.string());
    co_return std::unexpected(ExtensionError::hook_script_not_found(script.string()));
  }
  // Only a regular file inside the extension folder, links followed, runs.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  // canonical clears the error code when it succeeds, so the second call is skipped after a
  // failure; otherwise it could wipe the first error.
  const fs::path canonical_script = ec ? fs::path() : fs::canonical(script, ec);
  std::string refusal;
  if (ec) {
    refusal = ec.message();
  } else if (!common::lies_under(canonical_script, canonical_folder) ||
             canonical_script == canonical_folder) {
    refusal = "hook script lies outside the extension folder";
  } else if (!fs::is_regular_file(canonical_script, ec)) {
    // Also the result when the file type cannot be read, because is_regular_file then gives false.
    refusal = "hook script is not a regular file";
  }
  if (!refusal.empty()) {
    lifecycle_logger()->warn("lifecycle hook refused extension={} hook={} path={} error={}", extension_name,
                             hook, script.string(), refusal);
    co_return std::unexpected(ExtensionError::hook_failed(hook, extension_name, refusal));
  }
  const auto limit = limits.of(kind);
  // Whole seconds for logs and errors only, cut off and not rounded: 1500 ms is reported as 1. The
  // spawn gets the exact limit.
  const auto limit_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  lifecycle_logger()->info("executing lifecycle hook extension={} hook={} path={} timeout_secs={}",
                           extension_name, hook, script.string(), limit_secs);
  // Spawns the canonical path, the one the checks were made on, and not the joined path, which may
  // still contain links.
  auto builder = runtime::spawn::Builder::clean_cli(canonical_script.string());
  builder.current_dir(folder).output_cap(limits.output_cap);
  std::expected<runtime::spawn::Output, runtime::spawn::Error> run = std::unexpected(runtime::spawn::Error{});
  run = co_await builder.output_within(limit);
  if (!run) {
    switch (run.error().kind) {
      case runtime::spawn::Error::Kind::TimedOut:
        lifecycle_logger()->warn("lifecycle hook timed out extension={} hook={} timeout_secs={}",
                                 extension_name, hook, limit_secs);
        co_return std::unexpected(ExtensionError::hook_timeout(hook, limit_secs, extension_name));
      case runtime::spawn::Error::Kind::Cancelled:
        // This call has to leave by exception, since the next case would follow directly and
        // report a wrong cause.
        common::throw_cancelled();
      case runtime::spawn::Error::Kind::OutputTooLarge:
        lifecycle_logger()->warn("lifecycle hook output too large extension={} hook={} cap_bytes={}",
                                 extension_name, hook, limits.output_cap);
        co_return std::unexpected(ExtensionError::hook_failed(hook, extension_name, run.error().message));
      case runtime::spawn::Error::Kind::Spawn:
      case runtime::spawn::Error::Kind::Wait:
        break;
    }
    lifecycle_logger()->warn("lifecycle hook I/O error extension={} hook={} error={}", extension_name, hook,
                             run.error().message);
    co_return std::unexpected(ExtensionError::hook_failed(hook, extension_name, run.error().message));
  }
  // exit_status is optional, and an empty one does not equal 0. A hook without an exit status
  // therefore falls through to the error below, where it is shown as "signal".
  if (run->exit_status == 0) {
    lifecycle_logger()->info("lifecycle hook completed successfully extension={} hook={}", extension_name,
                             hook);
    co_return std::expected<void, ExtensionError>{};
  }
  const std::string code = run->exit_status ? std::to_string(*run->exit_status) : std::string("signal");
  const std::string stderr_text = common::text::utf8_lossy(run->stderr_bytes);
  lifecycle_logger()->warn("lifecycle hook exited with error extension={} hook={} exit_code={} stderr={}",
                           extension_name, hook, code, stderr_text);
  // Status 3 with "boom" and a newline on stderr gives "exit code 3: boom".
  co_return std::unexpected(ExtensionError::hook_failed(
      hook, extension_name, "exit code " + code + ": " + std::string(common::trim_white_space(stderr_text))));
}

// Awaits the hooks one after another, so the total time can reach the sum of their limits. The
// list is taken by value, which keeps the loop's references valid across each suspension.
asio::awaitable<void> run_deactivation_hooks(std::vector<LoadedExtension> extensions, HookLimits limits) {
  for (const auto& extension : extensions) {
    if (!extension.state.enabled || !extension.manifest.lifecycle) continue;
    auto script = resolve_hook_path(*extension.manifest.lifecycle, LifecycleHookKind::Deactivate);
    if (!script) continue;
    std::expected<void, ExtensionError> done;
    done = co_await execute_hook(extension.directory, *script, LifecycleHookKind::Deactivate,
                                 extension.manifest.name, limits);
    // A failed hook is logged and the next extension still gets its turn; a cancellation is thrown
    // past this loop and ends it.
    if (!done) {
      registry_logger()->warn("onDeactivate hook failed during hot reload extension={} error={}",
                              extension.manifest.name, done.error().display());
    }
  }
}

}  // namespace mirbex::extension
