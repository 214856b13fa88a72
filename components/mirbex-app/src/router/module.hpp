#pragma once
// A module of the HTTP API: one subsystem's router state and its route
// groups, mounted into the route tree from one table.
//
// The contract. A module builds its state once at start-up from the service
// container (through ModuleContext), and then mounts its route groups
// (through ModuleRoutes). Nothing else reaches it: every dependency comes out
// of the container, which holds the process-wide services, and the route
// tree hands it its groups with the right layers already on them.
//
// The table. router/module_table.cpp lists every module, one line each, in
// build order (which is also the order their groups are mounted in, and the
// reverse of the order they stop in):
//
//   {"conversation", conversation_module},   // phase name, factory
//   {"", assistant_module, "assistant"},      // no phase lines; a name
//
// The phase name is what the start-up log calls the module's build
// ("startup: module state phase started/completed phase=conversation") and
// the module's name; an empty phase builds the module without phase lines,
// and the third field names it (its task group, its stop line). A line without a factory
// is a module whose subsystem is not written yet: its phase is logged around
// nothing and it mounts nothing.
//
// Adding a subsystem is its own folder under router/modules/ and its line in
// the table (with the include of its header). The folder holds the state,
// the two steps and the factory; the common case needs nothing more:
//
//   // router/modules/conversation/conversation_module.cpp
//   namespace {
//   // A record of shared handles: the group keeps it, handlers get it first.
//   struct ConversationRouterState {
//     std::shared_ptr<conversation::ConversationService> service;
//   };
//
//   // A step that can fail returns std::expected<State, RouterBuildError>.
//   ConversationRouterState build_conversation_state(const ModuleContext& context) {
//     return {context.services().conversation_service()};
//   }
//
//   void mount_conversation_routes(ModuleRoutes& routes, ConversationRouterState state) {
//     // The module's route function (mirbex/http/router.hpp) fills the group.
//     conversation_routes(routes.protected_group(std::move(state)));
//   }
//
//   }  // namespace
//
//   std::unique_ptr<Module> conversation_module() {
//     return make_module(build_conversation_state, mount_conversation_routes);
//   }
//
// The file that registers a route handler (the route function's, or a
// module's own `group.get(path, handler)`) includes
// mirbex/http/typed_route.hpp, the call adapter of typed handlers; without
// it the error is an incomplete type deep in mirbex/http/router.hpp.
//
// A build that waits (files, the database, child processes) returns its
// state as an awaitable; a module that needs more derives from Module itself.
//
// Background work and the stop. Every module gets a task group of its own
// (`context.tasks()`, named after the module); its loops and the tasks its
// handlers start go there, never into a detached spawn. At shutdown, before
// the HTTP server drains and before the container stops its services, the
// modules stop in reverse table order, each one logged
// ("shutdown: stopping module=conversation"): first the module's stop()
// (default: nothing), awaited at most stop_limit(), then its task group,
// cancelled and awaited at most 5 s. A module with work to end first (turns
// to refuse, writes in flight to let finish) says so in its stop:
//
//   asio::awaitable<void> stop_turns(const ModuleContext& context, StopCause cause) {
//     if (cause == StopCause::Graceful) context.services().runtime_state()->mark_shutting_down();
//     co_return;
//   }
//   return make_module(build_conversation_state, mount_conversation_routes,
//                      ModuleStop{stop_turns, std::chrono::seconds(5)});
//
// A stop never fails the shutdown: one that overruns its limit is logged
// ("module did not stop in time") and left behind, and the next module stops.
//
// Between modules: a module never reaches into another one. What several
// modules share is either a service of the container, or a value one line
// builds for the others. The road between lines carries promises, nothing
// else: a waiting line holds a common::Late<T> (its service took it at its
// construction and reads it when it needs the value), puts it on the road
// with `context.later("<keeper line>", promise)`, naming the one line that
// is to keep it; that line's build keeps it with `context.fulfil<T>(value)`.
// Every line waits in its build for a line after it in the table; a service
// of the container, built before every line, may wait for any line, an
// earlier one included: its own line puts that promise on the road in its
// ask step, which every line runs before the first build (Module::ask;
// make_module's last argument). The four promises of the server's table:
//
//   waiting line    promise of T (whose Late)                    keeper
//   cron            conversation::ChannelTurnDelivery (the jobs') channel
//   conversation    conversation::ICronService (the container's)  cron   (ask step)
//   conversation    conversation::LateDeleteHooks (the container's) cron (ask step)
//   guide_status    team::guide::GuideServices (the container's) team   (ask step)
//
//   // cron_module.cpp: the jobs' chat delivery comes from the channel line
//   if (auto asked = context.later("channel", service->chat_delivery()); !asked)
//     co_return std::unexpected(std::move(asked.error()));
//
//   // conversation_module.cpp, its ask step: the port comes from the cron
//   // line, which stands before it
//   if (auto asked = context.later("cron", services.conversation_service()->cron_port()); !asked)
//     return std::unexpected(std::move(asked.error()));
//
//   // channel_module.cpp, the keeper
//   if (auto kept = context.fulfil<conversation::ChannelTurnDelivery>(bridge.cron_delivery); !kept) ...
//
// The rules, each an error that ends the start-up (stage
// "router.module_road", naming the lines):
//   - A T comes from one keeper line. Any number of lines may wait for it,
//     each with a promise of its own: the keeper's one value keeps them all,
//     and a line that waits once it is kept has it at once. A second line
//     naming another keeper for T ("module echo waits for T from module
//     bridge, which module cron waits for from module channel"), or one
//     promise put on the road twice ("..., which module cron waits for
//     already"), is an error.
//   - Only the line named keeps T, once, and only after a line waits for it
//     ("module channel fulfils T, which no module before it waits for"; "...
//     a second time"; "module x fulfils T, which module cron waits for from
//     module channel").
//   - A promise left empty once every line is built ends the start-up:
//     "router.module_road: module cron waits for
//      mirbex::conversation::ChannelTurnDelivery from module channel, which
//      did not fulfil it".
//
// What a service needs from another arrives once, through its construction
// (the container builds its services in order: the assistant service gets
// its marketplace, the runtime state its turns' group) or such a promise,
// never through setters called after it.
//
// Order: every module is built, in table order, before any is mounted; a
// build that fails ends the start-up with its RouterBuildError, and the
// modules after it are not built. The groups of all modules end up in one
// router behind the global layers of the route tree (create_router.hpp);
// which of them stay outside the CSRF check is decided there, by path.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::app {

class AppServices;

// The failure of a module's build: a fixed stage and message, and the text
// of the underlying error. Shown as "stage: message", with or without a
// source.
struct RouterBuildError {
  std::string stage;
  std::string message;
  std::optional<std::string> source;

  RouterBuildError(std::string s, std::string m) : stage(std::move(s)), message(std::move(m)) {}
  // The error with `cause` as its source (a previous one is dropped).
  RouterBuildError&& with_source(std::string cause) && {
    source = std::move(cause);
    return std::move(*this);
  }
  std::string to_string() const { return stage + ": " + message; }
};

// The promises of one build's lines (ModuleContext::later and fulfil): per
// type one keeper line and, once kept, its value; every waiter in the order
// it asked.
class ModuleRoad {
 public:
  // A promise that `module` waits for, to be kept by the line `from`.
  struct Awaited {
    std::string module;
    std::string from;
    std::function<bool(std::shared_ptr<void>)> keep;
    std::function<bool()> kept;
    // The waiter's promise, which is put on the road once.
    const void* promise = nullptr;
  };
  // The error when another line is named as the keeper of the type, or the
  // same promise is put on the road again; kept at once when it was kept.
  std::expected<void, RouterBuildError> await_later(const std::type_info& type, Awaited awaited);
  // Keeps every promise of the type; the error when none waits for one,
  // when `module` is not the line named, or when it was kept already.
  std::expected<void, RouterBuildError> fulfil(std::string_view module, const std::type_info& type,
                                               std::shared_ptr<void> value);
  // The error naming both lines of the first promise left empty.
  std::expected<void, RouterBuildError> check_kept() const;

 private:
  struct Promise {
    std::type_index type;
    std::string from;
    std::optional<std::shared_ptr<void>> value;  // once kept
  };
  Promise* promise_of(std::type_index type);
  const Awaited& first_waiter(std::type_index type) const;

  std::vector<Promise> promises_;                              // one per type
  std::vector<std::pair<std::type_index, Awaited>> awaited_;  // in the order asked
};

// What a module's build may read: the service container, what the state
// build settles once for all modules before them, and the road of promises
// between the lines.
class ModuleContext {
 public:
  ModuleContext(const AppServices& services, std::shared_ptr<const std::filesystem::path> backend_binary,
                std::chrono::steady_clock::time_point build_start = std::chrono::steady_clock::now(),
                std::shared_ptr<common::async::TaskGroup> tasks = nullptr,
                std::shared_ptr<ModuleRoad> road = nullptr, std::string module = {})
      : services_(services),
        backend_binary_(std::move(backend_binary)),
        build_start_(build_start),
        tasks_(std::move(tasks)),
        road_(road ? std::move(road) : std::make_shared<ModuleRoad>()),
        module_(std::move(module)) {}

  const AppServices& services() const { return services_; }
  // The module's own task group: stopped with the module, after its stop().
  common::async::TaskGroup& tasks() const { return *tasks_; }
  const std::shared_ptr<common::async::TaskGroup>& task_group() const { return tasks_; }
  // The running backend executable (canonical; "mirbex-core" when unknown),
  // which agent tools are started from.
  const std::shared_ptr<const std::filesystem::path>& backend_binary() const { return backend_binary_; }
  // When the module state build began (the `elapsed_ms` of its log lines).
  std::chrono::steady_clock::time_point build_start() const { return build_start_; }
  // The name of the module being built.
  const std::string& module_name() const { return module_; }

  // Puts `promise` on the road for the line `from` to keep: a later line in
  // a build, any line in an ask step (Module::ask); beside any other line's
  // promise of T from the same keeper (see the top of this file). The
  // start-up fails, naming both lines, when `from` leaves it empty.
  template <class T>
  std::expected<void, RouterBuildError> later(std::string_view from,
                                              std::shared_ptr<common::Late<T>> promise) const {
    ModuleRoad::Awaited awaited;
    awaited.module = module_;
    awaited.from = std::string(from);
    awaited.keep = [promise](std::shared_ptr<void> value) {
      return promise->fulfil(std::static_pointer_cast<T>(std::move(value)));
    };
    awaited.kept = [promise] { return promise->fulfilled(); };
    awaited.promise = promise.get();
    return road_->await_later(typeid(T), std::move(awaited));
  }
  // Keeps every promise of T that lines wait for from this one.
  template <class T>
  std::expected<void, RouterBuildError> fulfil(std::shared_ptr<T> value) const {
    return road_->fulfil(module_, typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

 private:
  const AppServices& services_;
  std::shared_ptr<const std::filesystem::path> backend_binary_;
  std::chrono::steady_clock::time_point build_start_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  std::shared_ptr<ModuleRoad> road_;
  std::string module_;
};

// Where a module mounts its groups. Each group is bound to a state (every
// handler of the group takes it first) and carries its layers already.
class ModuleRoutes {
 public:
  // `authentication` makes the authentication layer of one protected group
  // (none: groups are left without it, in tests of the tree alone).
  ModuleRoutes(http::Router& router, std::function<http::Layer()> authentication)
      : router_(router), authentication_(std::move(authentication)) {}

  // A group behind the authentication layer: a request that matches one of
  // its paths (any method) is refused with 401 unless it names a user, and
  // its handlers read the caller with auth::require_user.
  template <class S>
  http::StateGroup<S> protected_group(S state) {
    auto group = router_.group(std::move(state));
    if (authentication_) group.layer(authentication_());
    return group;
  }

  // A group without the authentication layer, for routes that check their
  // callers themselves (an internal token, a management key).
  template <class S>
  http::StateGroup<S> open_group(S state) {
    return router_.group(std::move(state));
  }

 private:
  http::Router& router_;
  std::function<http::Layer()> authentication_;
};

// Why the modules stop: a signal, the desktop parent's exit or a stop during
// the start-up (Graceful); or a shutdown signal handler that could not be
// installed, after which conversation turns and agent tasks are left as
// they are.
enum class StopCause { Graceful, SignalHandlerFailed };

// The time a module's stop() gets unless it says otherwise, and the time its
// task group gets after it.
inline constexpr std::chrono::milliseconds kModuleStopLimit{5000};

class Module {
 public:
  virtual ~Module() = default;
  // Builds the module's state; called once, before any module is mounted.
  virtual boost::asio::awaitable<std::expected<void, RouterBuildError>> build(
      const ModuleContext& context) = 0;
  // Mounts the module's groups; called once, after every module is built.
  virtual void mount(ModuleRoutes& routes) = 0;
  // Ends the module's own work at shutdown; called once, after build, and
  // awaited at most stop_limit(). The module's task group is stopped after
  // it. Default: nothing.
  virtual boost::asio::awaitable<void> stop(StopCause /*cause*/) { co_return; }
  virtual std::chrono::milliseconds stop_limit() const { return kModuleStopLimit; }
  // Puts on the road the promises that the container's services of this
  // module wait for from other lines (ModuleContext::later); called once,
  // for every line, before any line is built (see the top of this file).
  // Default: none.
  virtual std::expected<void, RouterBuildError> ask(const ModuleContext& /*context*/) { return {}; }
};

// One line of the module table (see the top of this file).
struct ModuleLine {
  std::string_view phase;
  std::unique_ptr<Module> (*make)() = nullptr;
  // The module's name when it has no phase.
  std::string_view name = {};

  std::string_view module_name() const { return phase.empty() ? name : phase; }
};

// A module's stop from its context (make_module): what it does and how long
// it may take.
struct ModuleStop {
  boost::asio::awaitable<void> (*run)(const ModuleContext&, StopCause) = nullptr;
  std::chrono::milliseconds limit = kModuleStopLimit;
};

// A module's ask step (Module::ask), for make_module.
using ModuleAsk = std::expected<void, RouterBuildError> (*)(const ModuleContext&);

// The table of the server's modules, in build order.
std::span<const ModuleLine> module_table();

namespace detail {

template <class R>
struct BuildResult {
  using State = R;
  using Outcome = R;
};
template <class S>
struct BuildResult<std::expected<S, RouterBuildError>> {
  using State = S;
  using Outcome = std::expected<S, RouterBuildError>;
};
// A build step that waits.
template <class R>
struct BuildResult<boost::asio::awaitable<R>> : BuildResult<R> {};

template <class R>
inline constexpr bool kAwaitedBuild = false;
template <class R>
inline constexpr bool kAwaitedBuild<boost::asio::awaitable<R>> = true;

// The common case: a state built by one step (awaited when it waits) and
// mounted by another.
template <class Build, class S>
class StateModule final : public Module {
 public:
  StateModule(Build build, void (*mount)(ModuleRoutes&, S), ModuleStop stop, ModuleAsk ask)
      : build_(build), mount_(mount), stop_(stop), ask_(ask) {}

  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    if (stop_.run) context_.emplace(context);
    auto state = co_await awaited_build(context);
    if constexpr (std::is_same_v<decltype(state), S>) {
      state_.emplace(std::move(state));
    } else {
      if (!state) co_return std::unexpected(std::move(state.error()));
      state_.emplace(std::move(*state));
    }
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (state_) mount_(routes, std::move(*state_));
    state_.reset();
  }

  boost::asio::awaitable<void> stop(StopCause cause) override {
    if (stop_.run && context_) co_await stop_.run(*context_, cause);
  }
  std::chrono::milliseconds stop_limit() const override { return stop_.limit; }
  std::expected<void, RouterBuildError> ask(const ModuleContext& context) override {
    if (!ask_) return {};
    return ask_(context);
  }

 private:
  using Result = std::invoke_result_t<Build, const ModuleContext&>;
  using Built = typename BuildResult<Result>::Outcome;

  boost::asio::awaitable<Built> awaited_build(const ModuleContext& context) {
    if constexpr (kAwaitedBuild<Result>) {
      co_return co_await build_(context);
    } else {
      co_return build_(context);
    }
  }

  Build build_;
  void (*mount_)(ModuleRoutes&, S);
  ModuleStop stop_;
  ModuleAsk ask_;
  std::optional<S> state_;
  std::optional<ModuleContext> context_;
};

}  // namespace detail

// A module from its two steps: `build` takes the context and returns the
// state S (or std::expected<S, RouterBuildError> when it can fail; either
// of them as an awaitable when it waits); `mount`
// takes the routes and the state; `stop` (default: nothing) takes the
// context at shutdown; `ask` (default: nothing) is its ask step.
template <class S, class R>
std::unique_ptr<Module> make_module(R (*build)(const ModuleContext&), void (*mount)(ModuleRoutes&, S),
                                    ModuleStop stop = {}, ModuleAsk ask = nullptr) {
  static_assert(std::is_same_v<typename detail::BuildResult<R>::State, S>,
                "the build step must return the state that the mount step takes");
  return std::make_unique<detail::StateModule<R (*)(const ModuleContext&), S>>(build, mount, stop, ask);
}

}  // namespace mirbex::app
