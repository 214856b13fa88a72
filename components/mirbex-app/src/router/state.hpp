#pragma once
// The module state build: every module of the table (module.hpp) built once
// at start-up from the service container, in logged phases.
//
// build_module_states runs its steps strictly one after the other; every
// line it logs (logger "mirbex_app::router::state") carries `elapsed_ms`, the
// whole milliseconds since the build began, so a slow start-up points at one
// step. A module with a phase name is built between "startup: module state
// phase started" and "... completed" (both with `phase`); "startup: module
// states bundle started" comes before the first of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/module.hpp"

namespace mirbex::app {

class AppServices;

// The stops of the built modules, in table order: stop_all() stops them
// last built first, each as module.hpp says (its stop(), then its task
// group), logged ("shutdown: stopping module=..."). Once; thread-safe.
class ModuleStops {
 public:
  // A module's task group, named after it; stopped by stop_all() once the
  // module is added with it.
  std::shared_ptr<common::async::TaskGroup> group(boost::asio::any_io_executor executor,
                                                  std::string name) const;
  void add(std::string name, std::shared_ptr<Module> module, std::shared_ptr<common::async::TaskGroup> tasks);
  boost::asio::awaitable<void> stop_all(boost::asio::any_io_executor executor, StopCause cause);
  // The names of the modules not stopped yet, in table order.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Module> module;
    std::shared_ptr<common::async::TaskGroup> tasks;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The built modules, in table order; the route tree mounts them, and their
// stops outlive the mount.
struct ModuleStates {
  std::vector<std::shared_ptr<Module>> modules;
  std::shared_ptr<ModuleStops> stops = std::make_shared<ModuleStops>();
};

// What the module state build hands the router assembly.
struct BuiltModuleStates {
  ModuleStates states;
};

using BuildClock = std::chrono::steady_clock;

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(BuildClock::time_point start);

namespace detail {
void log_module_state_phase(BuildClock::time_point start, std::string_view phase, bool completed);
}

// Runs `work` as the phase `phase` of the build that began at `start`: logs
// "startup: module state phase started" and "... completed" (both with
// `elapsed_ms` since `start` and `phase`) around it and returns its result
// unchanged, an error result included.
template <class Work>
auto build_module_state_phase(const BuildClock::time_point& start, std::string_view phase, Work&& work) {
  detail::log_module_state_phase(start, phase, false);
  auto result = std::forward<Work>(work)();
  detail::log_module_state_phase(start, phase, true);
  return result;
}

// The path of the running executable, canonical; "mirbex-core" when either
// step fails.
std::filesystem::path backend_binary_path();

// Builds the modules of `table` (the server's by default) from the service
// container, in order, each with a task group of its own, after every
// module's ask step (the first that fails ends it before any build). The
// first build that fails ends it: the modules built before it are stopped,
// its error is returned after its phase's completed line, and no later
// module is built. A promise left empty once all are built ends it too.
boost::asio::awaitable<std::expected<BuiltModuleStates, RouterBuildError>> build_module_states(
    const AppServices& services, std::span<const ModuleLine> table = module_table());

}  // namespace mirbex::app
