/*
 * Keeps the loaded extensions with their resolved contributions, and carries out start-up, hot
 * reload, enabling and disabling. These operations queue on one async mutex, build their results
 * in local variables and swap them in under a short exclusive lock; set_enabled instead edits the
 * list directly under that lock. Getters return copies made under the shared lock, so they can run
 * while hooks and file work are in progress. Changed states go to the state store, and listeners
 * hear of changes through the event bus if there is one.
 */
#include "mirbex/extension/registry.hpp"

#include <mutex>
#include <shared_mutex>

#include "log.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace asio = boost::asio;

namespace mirbex::extension {

// Everything the operations change lies here behind one shared pointer. `operations` is taken
// first and held across suspension points; the thread locks are held only for stretches without
// co_await, since a coroutine may resume on another thread and these locks must be released by the
// thread that took them.
struct ExtensionRegistry::Shared {
  Shared(ExtensionStateStore store, std::shared_ptr<realtime::EventBroadcaster> bus, HookLimits limits)
      : state_store(std::move(store)), event_bus(std::move(bus)), hook_limits(limits) {}

  ExtensionStateStore state_store;
  // May be null, in which case the broadcast functions do nothing.
  std::shared_ptr<realtime::EventBroadcaster> event_bus;
  HookLimits hook_limits;

  mutable std::shared_mutex lock;  // extensions, contributions, scan_paths
  std::vector<LoadedExtension> extensions;
  ResolvedContributions contributions;
  std::vector<ScanPath> scan_paths;

  // One of enable, disable and hot reload at a time, in the order asked.
  common::async::Mutex operations;
  std::mutex operation_mutex;  // initialized
  // Decides whether hot_reload may write the state store, so that a reload after a failed start
  // does not overwrite states that could not be read.
  bool initialized = false;    // a start-up load has succeeded
};

namespace {

// The result is copied while the guard is still alive, so the caller gets a consistent list and
// holds no lock afterwards.
template <class T>
T copy_of(const ExtensionRegistry::Shared& shared, T ResolvedContributions::*member) {
  std::shared_lock guard(shared.lock);
  return shared.contributions.*member;
}

}  // namespace

// The strings go out in lifecycle messages, so changing one changes what listeners receive. The
// last case leaves the switch, so the function also returns a value for input outside the list.
std::string_view to_string(ExtensionSystemEvent event) {
  switch (event) {
    case ExtensionSystemEvent::ExtensionActivated:
      return "EXTENSION_ACTIVATED";
    case ExtensionSystemEvent::ExtensionDeactivated:
      return "EXTENSION_DEACTIVATED";
    case ExtensionSystemEvent::ExtensionInstalled:
      return "EXTENSION_INSTALLED";
    case ExtensionSystemEvent::ExtensionUninstalled:
      return "EXTENSION_UNINSTALLED";
    case ExtensionSystemEvent::RegistryReloaded:
      return "REGISTRY_RELOADED";
    case ExtensionSystemEvent::StatesPersisted:
      break;
  }
  return "STATES_PERSISTED";
}

ExtensionRegistry::ExtensionRegistry(ExtensionStateStore state_store,
                                     std::shared_ptr<realtime::EventBroadcaster> event_bus,
                                     std::string app_version, HookLimits hook_limits)
    : app_version_(std::move(app_version)),
      shared_(std::make_shared<Shared>(std::move(state_store), std::move(event_bus), hook_limits)) {}

const ExtensionStateStore& ExtensionRegistry::state_store() const { return shared_->state_store; }

// Works on its own copy of the list and runs the hooks one after another, with no data lock held.
// Disabled extensions pass through unchanged. A failed hook is only logged: the extension still
// gets its timestamps and its activation event.
asio::awaitable<std::vector<LoadedExtension>> ExtensionRegistry::run_activation_hooks(
    std::vector<LoadedExtension> list, StateMap states) {
  const std::int64_t now = common::now_ms();
  for (auto& extension : list) {
    if (!extension.state.enabled) continue;
    const std::string name = extension.manifest.name;
    if (extension.manifest.lifecycle) {
      const LifecycleHooks hooks = *extension.manifest.lifecycle;
      const auto stored = states.find(name);
      // The install hook runs for an unknown extension and again after a version change: stored
      // 1.0.0 against manifest 1.1.0 counts as not seen. `states` must therefore be the states
      // from before this activation.
      const bool seen = stored != states.end() && stored->second.last_version == extension.manifest.version;
      if (!seen) {
        if (auto script = resolve_hook_path(hooks, LifecycleHookKind::Install)) {
          std::expected<void, ExtensionError> done;
          done = co_await execute_hook(extension.directory, *script, LifecycleHookKind::Install, name,
                                       shared_->hook_limits);
          if (!done) {
            registry_logger()->warn("onInstall hook failed, continuing extension={} error={}", name,
                                    done.error().display());
          }
        }
      }
      if (auto script = resolve_hook_path(hooks, LifecycleHookKind::Activate)) {
        std::expected<void, ExtensionError> done;
        done = co_await execute_hook(extension.directory, *script, LifecycleHookKind::Activate, name,
                                     shared_->hook_limits);
        if (!done) {
          registry_logger()->warn("onActivate hook failed, continuing extension={} error={}", name,
                                  done.error().display());
        }
      }
    }
    // All extensions of one run get the same time, taken before the first hook. The installation
    // time is set once and then kept.
    extension.state.enabled_at = now;
    if (!extension.state.installed_at) extension.state.installed_at = now;
    // Sent before the caller swaps in the new list, so getters may still give the previous data at
    // this moment.
    broadcast_lifecycle_event(name, ExtensionSystemEvent::ExtensionActivated);
  }
  co_return list;
}

// Loads the extensions, merges the stored states, runs the hooks and only then publishes the
// result. An unreadable states file ends it before any hook runs: the lists stay as they were and
// `initialized` is not set by this call.
asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::initialize_with_scan_paths(
    std::vector<ScanPath> scan_paths) {
  registry_logger()->info("initializing extension registry");
  registry_logger()->debug("resolved scan paths count={}", scan_paths.size());
  common::async::Mutex::Guard turn;
  turn = co_await shared_->operations.lock();
  // Holds `scan_paths` by reference. That works because the parameter lives in the coroutine
  // frame, which outlasts the awaited call; the paths are moved away only at the end.
  auto load = [&scan_paths, version = app_version_] { return load_and_validate(scan_paths, version); };
  std::pair<std::vector<LoadedExtension>, DependencyValidationResult> loaded;
  loaded = co_await common::async::run_blocking(load);
  auto read_states = [store = shared_->state_store]() mutable { return store.load(); };
  std::expected<StateMap, ExtensionError> states = StateMap{};
  states = co_await common::async::run_blocking(read_states);
  if (!states) co_return std::unexpected(std::move(states.error()));
  auto merged = merge_persisted_states(std::move(loaded.first), *states);
  std::vector<LoadedExtension> activated;
  activated = co_await run_activation_hooks(std::move(merged), *states);
  // Contributions and the state map are both taken from `activated`, so they have to come before
  // the move below. The map is built after the hooks in order to contain the new timestamps.
  auto contributions = resolve_all_contributions(activated);
  shared_->state_store.set_all(build_state_map(activated));
  {
    // List, contributions and paths change under one lock, so no reader sees new extensions with
    // old contributions.
    std::unique_lock guard(shared_->lock);
    shared_->extensions = std::move(activated);
    shared_->contributions = std::move(contributions);
    shared_->scan_paths = std::move(scan_paths);
  }
  {
    std::lock_guard guard(shared_->operation_mutex);
    shared_->initialized = true;
  }
  // Dependency issues do not stop the start; just their number is logged here.
  if (!loaded.second.issues.empty()) {
    registry_logger()->warn("dependency validation found issues issues={}", loaded.second.issues.size());
  }
  registry_logger()->info("extension registry initialized");
  co_return std::expected<void, ExtensionError>{};
}

// Runs the deactivation hooks of the old list, loads again from the stored paths, activates and
// swaps. Until the swap, getters keep serving the old data.
asio::awaitable<void> ExtensionRegistry::hot_reload() {
  registry_logger()->info("hot-reloading extension registry");
  common::async::Mutex::Guard turn;
  turn = co_await shared_->operations.lock();
  std::vector<LoadedExtension> old;
  std::vector<ScanPath> paths;
  {
    // Copied so that the lock is free again before the first co_await below.
    std::shared_lock guard(shared_->lock);
    old = shared_->extensions;
    paths = shared_->scan_paths;
  }
  co_await run_deactivation_hooks(std::move(old), shared_->hook_limits);
  auto load = [&paths, version = app_version_] { return load_and_validate(paths, version); };
  std::pair<std::vector<LoadedExtension>, DependencyValidationResult> loaded;
  loaded = co_await common::async::run_blocking(load);
  // Taken from the store and not read again through load(), as start-up does.
  const StateMap states = shared_->state_store.get_all();
  auto merged = merge_persisted_states(std::move(loaded.first), states);
  std::vector<LoadedExtension> activated;
  activated = co_await run_activation_hooks(std::move(merged), states);
  auto contributions = resolve_all_contributions(activated);
  bool initialized = false;
  {
    std::lock_guard guard(shared_->operation_mutex);
    initialized = shared_->initialized;
  }
  // A states file that failed to load at start-up is left as it is.
  if (initialized) shared_->state_store.set_all(build_state_map(activated));
  {
    std::unique_lock guard(shared_->lock);
    shared_->extensions = std::move(activated);
    shared_->contributions = std::move(contributions);
  }
  // "registry" stands where an extension name would be, since this event concerns the whole set.
  broadcast_lifecycle_event("registry", ExtensionSystemEvent::RegistryReloaded);
  registry_logger()->info("extension registry hot-reloaded");
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::enable_extension(std::string name) {
  return set_enabled(std::move(name), true, std::nullopt);
}

asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::disable_extension(
    std::string name, std::optional<std::string> reason) {
  return set_enabled(std::move(name), false, std::move(reason));
}

// Shared path of enable and disable. It waits for a running reload or another change to finish,
// and it runs no lifecycle hooks. The name is taken by value because the coroutine still needs it
// after suspending.
asio::awaitable<std::expected<void, ExtensionError>> ExtensionRegistry::set_enabled(
    std::string name, bool enabled, std::optional<std::string> reason) {
  common::async::Mutex::Guard turn;
  turn = co_await shared_->operations.lock();
  ExtensionState changed;
  {
    std::unique_lock guard(shared_->lock);
    auto& list = shared_->extensions;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const LoadedExtension& e) { return e.manifest.name == name; });
    if (it == list.end()) co_return std::unexpected(ExtensionError::extension_not_found(name));
    // Asking for the present state succeeds without a store write or an event. The lock is
    // released before logging.
    if (it->state.enabled == enabled) {
      guard.unlock();
      registry_logger()->debug("{} name={}",
                               enabled ? "extension already enabled" : "extension already disabled", name);
      co_return std::expected<void, ExtensionError>{};
    }
    it->state.enabled = enabled;
    if (enabled) it->state.enabled_at = common::now_ms();
    // Recomputed within the same lock as the flag, so a reader never finds a disabled extension's
    // old contributions next to its new state.
    shared_->contributions = resolve_all_contributions(list);
    // Copied out so that the store and the event bus are called without the data lock; a listener
    // that calls a getter then does not block on it.
    changed = it->state;
  }
  shared_->state_store.set(std::move(changed));
  broadcast_state_changed(name, enabled);
  if (enabled) {
    registry_logger()->info("extension enabled name={}", name);
  } else if (reason) {
    registry_logger()->info("extension disabled name={} reason={}", name, *reason);
  } else {
    registry_logger()->info("extension disabled name={}", name);
  }
  co_return std::expected<void, ExtensionError>{};
}

std::vector<ExtensionSummary> ExtensionRegistry::get_loaded_extensions() const {
  std::shared_lock guard(shared_->lock);
  std::vector<ExtensionSummary> out;
  out.reserve(shared_->extensions.size());
  for (const auto& e : shared_->extensions) out.push_back(to_summary(e));
  return out;
}

// Searches all loaded extensions, disabled ones included, and returns a copy of the first match.
std::optional<LoadedExtension> ExtensionRegistry::get_extension_by_name(std::string_view name) const {
  std::shared_lock guard(shared_->lock);
  for (const auto& e : shared_->extensions) {
    if (e.manifest.name == name) return e;
  }
  return std::nullopt;
}

std::vector<ScanPath> ExtensionRegistry::scan_paths() const {
  std::shared_lock guard(shared_->lock);
  return shared_->scan_paths;
}

ResolvedContributions ExtensionRegistry::get_contributions() const {
  std::shared_lock guard(shared_->lock);
  return shared_->contributions;
}

std::vector<ResolvedAcpAdapter> ExtensionRegistry::get_acp_adapters() const {
  return copy_of(*shared_, &ResolvedContributions::acp_adapters);
}
std::vector<ResolvedMcpServer> ExtensionRegistry::get_mcp_servers() const {
  return copy_of(*shared_, &ResolvedContributions::mcp_servers);
}
std::vector<ResolvedAssistant> ExtensionRegistry::get_assistants() const {
  return copy_of(*shared_, &ResolvedContributions::assistants);
}
std::vector<ResolvedAgent> ExtensionRegistry::get_agents() const {
  return copy_of(*shared_, &ResolvedContributions::agents);
}
std::vector<ResolvedSkill> ExtensionRegistry::get_skills() const {
  return copy_of(*shared_, &ResolvedContributions::skills);
}
std::vector<ResolvedTheme> ExtensionRegistry::get_themes() const {
  return copy_of(*shared_, &ResolvedContributions::themes);
}
std::vector<ResolvedChannelPlugin> ExtensionRegistry::get_channel_plugins() const {
  return copy_of(*shared_, &ResolvedContributions::channel_plugins);
}
std::vector<WebuiContribution> ExtensionRegistry::get_webui() const {
  return copy_of(*shared_, &ResolvedContributions::webui);
}
std::vector<ResolvedSettingsTab> ExtensionRegistry::get_settings_tabs() const {
  return copy_of(*shared_, &ResolvedContributions::settings_tabs);
}
std::vector<ResolvedModelProvider> ExtensionRegistry::get_model_providers() const {
  return copy_of(*shared_, &ResolvedContributions::model_providers);
}

// Computed anew on each call from the extension list, because the result depends on the locale;
// writers wait while it runs.
ExtensionTranslations ExtensionRegistry::get_i18n_for_locale(std::string_view locale) const {
  std::shared_lock guard(shared_->lock);
  return resolve_i18n_for_all(shared_->extensions, locale);
}

// Sends just the name and the new flag; the reason given for disabling is logged but not sent.
void ExtensionRegistry::broadcast_state_changed(const std::string& name, bool enabled) const {
  if (!shared_->event_bus) return;
  Json data = Json::object();
  data["name"] = name;
  data["enabled"] = enabled;
  shared_->event_bus->broadcast(
      api_types::WebSocketMessage::make("extensions.state-changed", std::move(data)));
}

// The timestamp is taken here, at sending time, and can be later than the enabled_at of the same
// activation. "data" is left out of the payload when none is given.
void ExtensionRegistry::broadcast_lifecycle_event(const std::string& extension_name,
                                                  ExtensionSystemEvent event,
                                                  std::optional<Json> data) const {
  if (!shared_->event_bus) return;
  Json payload = Json::object();
  payload["extension_name"] = extension_name;
  payload["event"] = std::string(to_string(event));
  payload["timestamp"] = common::now_ms();
  if (data) payload["data"] = std::move(*data);
  shared_->event_bus->broadcast(
      api_types::WebSocketMessage::make("extensions.lifecycle", std::move(payload)));
}

}  // namespace mirbex::extension
