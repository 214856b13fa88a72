#pragma once
// The extension hub: the extensions listed for installation in "index.json"
// of the extension install folder, each in a folder of that folder named
// after its entry. Nothing is downloaded: installing or updating checks that
// the folder is there and holds a valid manifest, then reloads the registry;
// uninstalling removes the folder and reloads. Progress reaches clients as
// "hub.state-changed" {name, status, error} events; a failure is an ordinary
// result ({success:false, msg}), never an error of the request.
//
// The index is read afresh on every call (no cache); a missing or invalid
// index is an empty hub.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/extension.hpp"
#include "mirbex/extension/error.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::extension {

inline constexpr std::string_view kHubIndexFileName = "index.json";

struct HubIndexEntry {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;  // always installed, never offered as an update
  std::optional<std::string> download_url;
};
MIRBEX_RECORD_DECL(HubIndexEntry);

struct HubIndexFile {
  std::uint32_t schema_version = 1;
  std::vector<HubIndexEntry> extensions;
};
MIRBEX_RECORD_DECL(HubIndexFile);

struct HubExtensionWithStatus {
  std::string name;
  std::string version;
  std::vector<std::string> tags;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  bool bundled = false;
  HubExtensionStatus status = HubExtensionStatus::NotInstalled;
};

// Bundled: installed. Not loaded: not installed. A hub version above the
// loaded one (build metadata compared too): update available. Versions
// that do not parse: installed.
HubExtensionStatus resolve_status(const HubIndexEntry& entry,
                                  const std::map<std::string, std::string>& installed_versions);

// Whether `candidate` ranks strictly above `current`; false when either does
// not parse.
bool is_newer(std::string_view candidate, std::string_view current);

// The refusal text of a name that is not one plain folder name (empty, ".",
// "..", a separator, or ".." anywhere); none for a name that passes.
std::optional<std::string> validate_hub_name(std::string_view name);

class HubIndexManager {
 public:
  HubIndexManager(std::filesystem::path hub_dir, ExtensionRegistry registry);

  const std::filesystem::path& hub_dir() const { return hub_dir_; }
  // The entries in file order; empty when the file is missing or invalid.
  std::vector<HubIndexEntry> load_index_entries() const;
  // The first entry of exactly that name.
  std::optional<HubIndexEntry> get_extension(std::string_view name) const;
  boost::asio::awaitable<std::vector<HubExtensionWithStatus>> load_index() const;
  boost::asio::awaitable<std::vector<HubExtensionWithStatus>> merge_with_registry_status(
      std::vector<HubIndexEntry> entries) const;

 private:
  std::filesystem::path hub_dir_;
  ExtensionRegistry registry_;
};

class HubInstaller {
 public:
  HubInstaller(HubIndexManager index, ExtensionRegistry registry,
               std::shared_ptr<realtime::EventBroadcaster> event_bus);

  // Also the retry of a failed install.
  boost::asio::awaitable<api_types::extension::HubOperationResponse> install(std::string name) const;
  boost::asio::awaitable<api_types::extension::HubOperationResponse> update(std::string name) const;
  boost::asio::awaitable<api_types::extension::HubOperationResponse> uninstall(std::string name) const;
  boost::asio::awaitable<std::vector<api_types::extension::HubUpdateInfo>> check_updates() const;

  // The folder's manifest read and validated, and its contributions resolved
  // once (the result dropped). Blocking.
  std::expected<void, ExtensionError> verify_installation(const std::filesystem::path& folder) const;
  void broadcast_state_changed(const std::string& name, std::string_view status,
                               std::optional<std::string> error) const;

 private:
  enum class Operation { Install, Update };
  boost::asio::awaitable<api_types::extension::HubOperationResponse> install_or_update(std::string name,
                                                                                       Operation op) const;
  api_types::extension::HubOperationResponse fail(const std::string& name, std::string text) const;

  HubIndexManager index_;
  ExtensionRegistry registry_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
};

}  // namespace mirbex::extension
