#pragma once
// ExtensionRegistry: the one in-memory picture of the installed extensions
// (found in the scan folders, in load order, which are enabled, and what the
// enabled ones contribute) that the rest of the server consults.
//
// A cheap handle: copies share one registry. It is built empty, filled once
// by initialize_with_scan_paths at start-up (a failure leaves it empty and
// the server running), rebuilt as a whole by hot_reload, and changed one
// extension at a time by enable_extension and disable_extension. Every
// change of enablement goes to the state store and is announced as
// "extensions.state-changed"; each activated extension as
// "extensions.lifecycle" EXTENSION_ACTIVATED, a reload as REGISTRY_RELOADED.
//
// Readers get copies, taken under a shared lock held only while copying:
// during a reload they see the old set until the new one is swapped in whole.
// Enable, disable and hot reload run one at a time, so none of them undoes
// another. Hot reload writes no states before a start-up load has succeeded,
// so a states file that failed to load stays as it is. No lock is held while
// a hook runs, the store is used or an event is published.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/extension/error.hpp"
#include "mirbex/extension/lifecycle.hpp"
#include "mirbex/extension/registry_helpers.hpp"
#include "mirbex/extension/resolvers.hpp"
#include "mirbex/extension/state.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::extension {

enum class ExtensionSystemEvent {
  ExtensionActivated,
  ExtensionDeactivated,
  ExtensionInstalled,
  ExtensionUninstalled,
  RegistryReloaded,
  StatesPersisted,
};

// "EXTENSION_ACTIVATED", ..., "STATES_PERSISTED".
std::string_view to_string(ExtensionSystemEvent event);

class ExtensionRegistry {
 public:
  ExtensionRegistry(ExtensionStateStore state_store, std::shared_ptr<realtime::EventBroadcaster> event_bus,
                    std::string app_version, HookLimits hook_limits = {});

  // The start-up load. On a failure of the states file nothing changes.
  boost::asio::awaitable<std::expected<void, ExtensionError>> initialize_with_scan_paths(
      std::vector<ScanPath> scan_paths);
  // Rebuilds the registry from the scan folders of the start-up load.
  boost::asio::awaitable<void> hot_reload();
  boost::asio::awaitable<std::expected<void, ExtensionError>> enable_extension(std::string name);
  boost::asio::awaitable<std::expected<void, ExtensionError>> disable_extension(
      std::string name, std::optional<std::string> reason);

  std::vector<ExtensionSummary> get_loaded_extensions() const;
  std::optional<LoadedExtension> get_extension_by_name(std::string_view name) const;
  std::vector<ScanPath> scan_paths() const;
  ResolvedContributions get_contributions() const;
  std::vector<ResolvedAcpAdapter> get_acp_adapters() const;
  std::vector<ResolvedMcpServer> get_mcp_servers() const;
  std::vector<ResolvedAssistant> get_assistants() const;
  std::vector<ResolvedAgent> get_agents() const;
  std::vector<ResolvedSkill> get_skills() const;
  std::vector<ResolvedTheme> get_themes() const;
  std::vector<ResolvedChannelPlugin> get_channel_plugins() const;
  std::vector<WebuiContribution> get_webui() const;
  std::vector<ResolvedSettingsTab> get_settings_tabs() const;
  std::vector<ResolvedModelProvider> get_model_providers() const;
  ExtensionTranslations get_i18n_for_locale(std::string_view locale) const;

  void broadcast_state_changed(const std::string& name, bool enabled) const;
  void broadcast_lifecycle_event(const std::string& extension_name, ExtensionSystemEvent event,
                                 std::optional<Json> data = std::nullopt) const;

  const ExtensionStateStore& state_store() const;
  // The application version that engine requirements are checked against.
  const std::string& app_version() const { return app_version_; }

  struct Shared;

 private:
  boost::asio::awaitable<std::expected<void, ExtensionError>> set_enabled(std::string name, bool enabled,
                                                                          std::optional<std::string> reason);
  boost::asio::awaitable<std::vector<LoadedExtension>> run_activation_hooks(std::vector<LoadedExtension> list,
                                                                            StateMap states);

  std::string app_version_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirbex::extension
