/*
 * Turns the table of module lines into built modules, and stops what they started.
 * build_module_states first makes each line's module and lets it ask for values another line will
 * provide, then builds the lines in table order. ModuleRoad matches requests and values by type
 * and reports a mismatch as a start-up error. ModuleStops records a module with its task group
 * just before its build, so a failed start-up can end everything begun so far through stop_all.
 */
#include "router/state.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/core/demangle.hpp>
#include <system_error>

#include "log.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/conversation/service.hpp"
#include "services/app_services.hpp"
#include "services/service_stops.hpp"
#include "services/stop_steps.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

// Rounds down, so 1999 microseconds give 1. A start that lies ahead of now gives 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t elapsed_ms_since(BuildClock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(BuildClock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

namespace {

RouterBuildError road_error(std::string message) {
  return RouterBuildError("router.module_road", std::move(message));
}

std::string type_name(const char* name) { return boost::core::demangle(name); }

}  // namespace

// The pointer leads into promises_ itself, so fulfil can store the value through it. Null means
// that no module has asked for this type.
ModuleRoad::Promise* ModuleRoad::promise_of(std::type_index type) {
  const auto at =
      std::find_if(promises_.begin(), promises_.end(), [&](const Promise& p) { return p.type == type; });
  return at == promises_.end() ? nullptr : &*at;
}

// Call it only for a type that has a promise: the search result is dereferenced unchecked.
// await_later adds a waiter along with each new promise, so one is found then.
const ModuleRoad::Awaited& ModuleRoad::first_waiter(std::type_index type) const {
  return std::find_if(awaited_.begin(), awaited_.end(), [&](const auto& w) { return w.first == type; })
      ->second;
}

// A type has a single keeper, named by its first waiter. Further modules may wait for the same
// type if they name the same keeper and bring a promise of their own. If one module expects a type
// from "team" and another expects it from "cron", the second request is refused.
std::expected<void, RouterBuildError> ModuleRoad::await_later(const std::type_info& type, Awaited awaited) {
  const std::type_index asked(type);
  Promise* promise = promise_of(asked);
  if (promise != nullptr) {
    const Awaited& earlier = first_waiter(asked);
    const bool twice = std::any_of(awaited_.begin(), awaited_.end(), [&](const auto& w) {
      return w.first == asked && w.second.promise == awaited.promise;
    });
    if (promise->from != awaited.from || twice) {
      return std::unexpected(road_error(
          "module " + awaited.module + " waits for " + type_name(type.name()) + " from module " +
          awaited.from + ", which module " + earlier.module + " waits for " +
          (promise->from == awaited.from ? std::string("already") : "from module " + promise->from)));
    }
  } else {
    // Starts without a value; fulfil fills it in when the keeper is built.
    promises_.push_back(Promise{asked, awaited.from, std::nullopt});
    promise = &promises_.back();
  }
  // A line that waits for what its keeper kept already has it at once.
  if (promise->value) awaited.keep(*promise->value);
  awaited_.emplace_back(asked, std::move(awaited));
  return {};
}

std::expected<void, RouterBuildError> ModuleRoad::fulfil(std::string_view module, const std::type_info& type,
                                                         std::shared_ptr<void> value) {
  const std::type_index kept(type);
  Promise* promise = promise_of(kept);
  // Values may not be offered unasked, so a request has to be made before its keeper is built.
  if (promise == nullptr) {
    return std::unexpected(road_error("module " + std::string(module) + " fulfils " + type_name(type.name()) +
                                      ", which no module before it waits for"));
  }
  if (promise->from != module) {
    return std::unexpected(road_error("module " + std::string(module) + " fulfils " + type_name(type.name()) +
                                      ", which module " + first_waiter(kept).module +
                                      " waits for from module " + promise->from));
  }
  // A second call leaves the first value in place and only reports the error.
  bool again = promise->value.has_value();
  if (!again) {
    promise->value = value;
    for (auto& [asked, awaited] : awaited_) {
      // The loop goes on after a waiter refuses the value, so the other waiters still receive
      // theirs before the error is returned.
      if (asked == kept && !awaited.keep(value)) again = true;
    }
  }
  if (again) {
    return std::unexpected(road_error("module " + std::string(module) + " fulfils " + type_name(type.name()) +
                                      " a second time"));
  }
  return {};
}

// Meant for the end of the build, when each keeper has had its turn. It reports the first unkept
// request in the order the requests were made.
std::expected<void, RouterBuildError> ModuleRoad::check_kept() const {
  for (const auto& [asked, awaited] : awaited_) {
    if (awaited.kept()) continue;
    return std::unexpected(road_error("module " + awaited.module + " waits for " + type_name(asked.name()) +
                                      " from module " + awaited.from + ", which did not fulfil it"));
  }
  return {};
}

namespace detail {

void log_module_state_phase(BuildClock::time_point start, std::string_view phase, bool completed) {
  state_logger()->info(
      "{} elapsed_ms={} phase={}",
      completed ? "startup: module state phase completed" : "startup: module state phase started",
      elapsed_ms_since(start), phase);
}

}  // namespace detail

namespace {

// Taking the module by value keeps it alive in the coroutine's frame, even if the caller has
// stopped waiting.
asio::awaitable<void> run_module_stop(std::shared_ptr<Module> module, StopCause cause) {
  co_await module->stop(cause);
}

// The module's stop within its limit, then its task group within its own.
asio::awaitable<void> stop_module(std::string name, std::shared_ptr<Module> module,
                                  std::shared_ptr<common::async::TaskGroup> tasks, StopCause cause) {
  const StopStep step("module " + name);
  const auto limit = module->stop_limit();
  // Spawned as a task of its own, so that the wait below can give up on it while it still runs.
  auto stop = common::async::spawn(co_await asio::this_coro::executor, run_module_stop(module, cause),
                                   "stop module " + name);
  const std::optional<common::async::TaskOutcome> stopped = co_await stop.join_for(limit);
  // An empty result means the limit passed, not that the stop failed. The task is then cancelled,
  // and the shutdown of the group goes ahead.
  if (!stopped) {
    services_logger()->warn("module stop did not end in time module={} limit_ms={}", name, limit.count());
    stop.cancel();
  }
  // Runs after the module's own stop, whether or not that ended in time, so a stop can still rely
  // on the group's tasks.
  co_await tasks->shutdown(kModuleStopLimit);
}

}  // namespace

std::shared_ptr<common::async::TaskGroup> ModuleStops::group(asio::any_io_executor executor,
                                                             std::string name) const {
  return std::make_shared<common::async::TaskGroup>(std::move(executor), std::move(name));
}

void ModuleStops::add(std::string name, std::shared_ptr<Module> module,
                      std::shared_ptr<common::async::TaskGroup> tasks) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(name), std::move(module), std::move(tasks)});
}

std::vector<std::string> ModuleStops::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.name);
  return names;
}

asio::awaitable<void> ModuleStops::stop_all(asio::any_io_executor executor, StopCause cause) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock lets the stops run without holding it across a co_await. It
    // also means a second call finds nothing to stop again.
    entries.swap(entries_);
  }
  ServiceStops steps("module");
  for (auto& entry : entries) {
    // The step's limit leaves the group's own bound room to log the tasks
    // that overran.
    const auto limit = entry.module->stop_limit() + kModuleStopLimit + std::chrono::seconds(1);
    // The step captures its own copy of the entry, which keeps the module and its group alive
    // until the step is done with them.
    steps.add(entry.name, limit,
              [entry, cause] { return stop_module(entry.name, entry.module, entry.tasks, cause); });
  }
  co_await steps.run(std::move(executor));
}

// Follows the link to the running executable. If that fails, as on a system without /proc, the
// bare program name is returned and finding it is left to whoever runs it.
std::filesystem::path backend_binary_path() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || path.empty()) return "mirbex-core";
  return path;
}

asio::awaitable<std::expected<BuiltModuleStates, RouterBuildError>> build_module_states(
    const AppServices& services, std::span<const ModuleLine> table) {
  const auto start = BuildClock::now();
  const auto step = [&start](std::string_view message) {
    state_logger()->info("{} elapsed_ms={}", message, elapsed_ms_since(start));
  };
  state_logger()->info("startup: module state build started");
  const auto executor = co_await asio::this_coro::executor;
  // Resolved once and shared by all the module contexts.
  const auto backend_binary = std::make_shared<const std::filesystem::path>(backend_binary_path());
  step("startup: backend binary path resolved");

  BuiltModuleStates built;
  const auto road = std::make_shared<ModuleRoad>();
  // Every line's module, and what the container's services wait for from
  // the lines put on the road before any line is built.
  struct Made {
    std::shared_ptr<Module> module;
    ModuleContext context;
  };
  std::vector<Made> made;
  // The list gets one element per table line, even for a line without a module, because the second
  // loop uses the same index for both.
  made.reserve(table.size());
  for (const auto& line : table) {
    const std::string name(line.module_name().empty() ? "module" : line.module_name());
    auto tasks = built.states.stops->group(executor, name);
    made.push_back(Made{line.make ? std::shared_ptr<Module>(line.make()) : nullptr,
                        ModuleContext(services, backend_binary, start, std::move(tasks), road, name)});
    if (!made.back().module) continue;
    // Leaving without stop_all is enough here: no module has been registered or built yet.
    if (auto asked = made.back().module->ask(made.back().context); !asked)
      co_return std::unexpected(std::move(asked.error()));
  }
  bool bundle_started = false;
  for (std::size_t at = 0; at < table.size(); ++at) {
    const auto& line = table[at];
    const bool phased = !line.phase.empty();
    // Logged once, before the first line that names a phase; lines without one do not trigger it.
    if (phased && !bundle_started) {
      step("startup: module states bundle started");
      bundle_started = true;
    }
    const auto& module = made[at].module;
    const ModuleContext& context = made[at].context;
    const std::string& name = context.module_name();
    const auto& tasks = context.task_group();
    if (phased) detail::log_module_state_phase(start, line.phase, false);
    // Starts out as success, so a line without a module passes the check below.
    std::expected<void, RouterBuildError> done;
    if (module) {
      // Registered before its build, so that what a failing build started
      // is stopped too.
      built.states.stops->add(name, module, tasks);
      done = co_await module->build(context);
    }
    // Logged before the result is looked at, so a phase is reported as completed even when its
    // build failed.
    if (phased) detail::log_module_state_phase(start, line.phase, true);
    // Stops the failing module as well as those built before it, then returns the build's own
    // error.
    if (!done) {
      co_await built.states.stops->stop_all(executor, StopCause::Graceful);
      co_return std::unexpected(std::move(done.error()));
    }
    // Only modules whose build succeeded get here, in table order.
    if (module) built.states.modules.push_back(module);
  }
  // A promise no line kept ends the start-up as a failing build does.
  if (auto kept = road->check_kept(); !kept) {
    co_await built.states.stops->stop_all(executor, StopCause::Graceful);
    co_return std::unexpected(std::move(kept.error()));
  }
  step("startup: module state build completed");
  co_return built;
}

}  // namespace mirbex::app
