#pragma once
// Lifecycle hooks: script files inside an extension folder, named in its
// manifest, run one at a time as clean child processes (no interpreter put in
// front, no arguments, empty standard input, NO_COLOR=1, TERM=dumb, no
// NODE_OPTIONS and the like, none of the server's secrets) in the extension
// folder, under a time limit per kind and an output cap. A hook that
// outlives its limit, or gives more output than the cap on its standard
// output or standard error, is killed with its whole process group.
//
// A hook runs only when its script, every link followed, lies inside the
// extension folder and is a regular file.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

enum class LifecycleHookKind { Install, Uninstall, Activate, Deactivate };

// "onInstall", "onUninstall", "onActivate", "onDeactivate".
std::string_view hook_name(LifecycleHookKind kind);

// The time limit of each kind: 120, 60, 30 and 30 seconds; the output cap of
// every hook, per stream (standard error is logged whole and quoted in the
// error). Tests shorten them.
struct HookLimits {
  std::chrono::milliseconds install{120000};
  std::chrono::milliseconds uninstall{60000};
  std::chrono::milliseconds activate{30000};
  std::chrono::milliseconds deactivate{30000};
  std::size_t output_cap = std::size_t{4} << 20;

  std::chrono::milliseconds of(LifecycleHookKind kind) const;
};

// The hook of `kind`, or none when it is absent or empty.
std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHookKind kind);

// Runs the hook script `hook_path` (relative to `folder`) of `extension_name`.
// HookScriptNotFound when nothing is there; HookTimeout when its limit
// passes; HookFailed when it cannot be started, lies outside the folder, is
// not a regular file, passes the output cap ("output passed <cap> bytes"), or
// exits other than with 0 ("exit code <code or signal>: <trimmed standard
// error>"). A cancelled caller kills the hook.
boost::asio::awaitable<std::expected<void, ExtensionError>> execute_hook(std::string folder,
                                                                         std::string hook_path,
                                                                         LifecycleHookKind kind,
                                                                         std::string extension_name,
                                                                         HookLimits limits = {});

// onDeactivate of every enabled extension that has one, in list order; a
// failure is logged and the next one runs.
boost::asio::awaitable<void> run_deactivation_hooks(std::vector<LoadedExtension> extensions,
                                                    HookLimits limits);

}  // namespace mirbex::extension
