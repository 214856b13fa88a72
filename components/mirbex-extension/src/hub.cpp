/*
 * Lists the extensions offered by an index file, joins them with the versions the registry has
 * loaded, and installs, updates or removes extension folders below the hub folder. Nothing is
 * downloaded: install and update verify a folder that is already there, reload the registry and
 * then check that this folder was really loaded. Operations answer with a response and, when an
 * event bus is present, also send state events. The index is read from disk again for each lookup,
 * so a changed index file takes effect without a restart.
 */
#include "mirbex/extension/hub.hpp"

#include <fmt/format.h>

#include "contained_path.hpp"
#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/loader.hpp"
#include "mirbex/extension/manifest.hpp"
#include "mirbex/extension/resolvers.hpp"
#include "mirbex/extension/semver.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace asio = boost::asio;

namespace mirbex::extension {

MIRBEX_RECORD(HubIndexEntry, MIRBEX_FIELD(name), MIRBEX_FIELD(version),
              MIRBEX_FIELD(display_name).default_none(), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(author).default_none(), MIRBEX_FIELD(icon).default_none(),
              MIRBEX_FIELD(tags).default_value(), MIRBEX_FIELD(bundled).default_value(false),
              MIRBEX_FIELD(download_url).default_none());

MIRBEX_RECORD(HubIndexFile, MIRBEX_FIELD(schema_version).default_value(1u),
              MIRBEX_FIELD(extensions).default_value());

using api_types::extension::HubOperationResponse;
using api_types::extension::HubUpdateInfo;

// Strictly newer by semver order: 1.10.0 against 1.9.0 is true, equal versions give false. If
// either text does not parse the answer is also false, so an unreadable version does not produce
// an update offer.
bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = semver::parse_version(candidate);
  auto b = semver::parse_version(current);
  if (!a || !b) return false;
  return semver::compare(*a, *b) > 0;
}

// A bundled entry counts as installed even when the registry does not know its name. Otherwise the
// hub version is compared with the loaded one: hub 1.2.0 over installed 1.1.0 gives
// UpdateAvailable, while hub 1.2.0 under installed 1.3.0 stays Installed, so a downgrade is not
// offered.
HubExtensionStatus resolve_status(const HubIndexEntry& entry,
                                  const std::map<std::string, std::string>& installed_versions) {
  if (entry.bundled) return HubExtensionStatus::Installed;
  const auto it = installed_versions.find(entry.name);
  if (it == installed_versions.end()) return HubExtensionStatus::NotInstalled;
  auto hub = semver::parse_version(entry.version);
  auto installed = semver::parse_version(it->second);
  // The extension is present and only the comparison is impossible, so it is shown as installed
  // and not as missing.
  if (!hub || !installed) return HubExtensionStatus::Installed;
  return semver::compare(*hub, *installed) > 0 ? HubExtensionStatus::UpdateAvailable
                                               : HubExtensionStatus::Installed;
}

// Gives the refusal text, or nullopt when the name can be appended to the hub folder as a single
// component. An empty name is refused because the join would yield the hub folder itself. The ".."
// test looks for a substring, so "a..b" is refused too. Callers must run this before they build a
// path from the name, since uninstall deletes that path recursively.
std::optional<std::string> validate_hub_name(std::string_view name) {
  // "." names the install folder itself; ".." (anywhere) and separators
  // would leave it.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fmt::format("Invalid extension name: '{}'", name);
  }
  return std::nullopt;
}

// ---- the index ----

HubIndexManager::HubIndexManager(std::filesystem::path hub_dir, ExtensionRegistry registry)
    : hub_dir_(std::move(hub_dir)), registry_(std::move(registry)) {}

// A missing, unreadable, oversized or malformed index gives an empty list and a debug line.
// Callers therefore cannot tell an empty hub from a broken index, and a lookup in either one ends
// as "not found".
std::vector<HubIndexEntry> HubIndexManager::load_index_entries() const {
  const auto path = hub_dir_ / kHubIndexFileName;
  auto text = detail::read_file_capped(path);
  std::string error;
  if (text) {
    auto parsed = common::record::read_text<HubIndexFile>(*text);
    if (parsed) {
      // An index without schema_version defaults to 1 and passes silently. Another number only
      // warns, and the entries that did parse are still returned.
      if (parsed->schema_version != 1) {
        hub_logger()->warn(
            "hub index schema version mismatch — attempting best-effort parse found={} expected=1",
            parsed->schema_version);
      }
      return std::move(parsed->extensions);
    }
    error = parsed.error().message;
  } else {
    error = text.error().display();
  }
  hub_logger()->debug("hub index not found or invalid, returning empty list path={} error={}", path.string(),
                      error);
  return {};
}

// When the index holds a name twice, the first entry wins. The entry can be moved out because the
// list belongs to this call alone.
std::optional<HubIndexEntry> HubIndexManager::get_extension(std::string_view name) const {
  for (auto& entry : load_index_entries()) {
    if (entry.name == name) return std::move(entry);
  }
  return std::nullopt;
}

// This is not a coroutine itself: the index file is read during the call, and only the merge waits
// for the co_await.
asio::awaitable<std::vector<HubExtensionWithStatus>> HubIndexManager::load_index() const {
  return merge_with_registry_status(load_index_entries());
}

asio::awaitable<std::vector<HubExtensionWithStatus>> HubIndexManager::merge_with_registry_status(
    std::vector<HubIndexEntry> entries) const {
  // Keyed by name for the lookup in resolve_status; if the registry reported a name twice, the
  // later version would replace the earlier one.
  std::map<std::string, std::string> installed;
  for (auto& summary : registry_.get_loaded_extensions()) {
    installed.insert_or_assign(std::move(summary.name), std::move(summary.version));
  }
  std::vector<HubExtensionWithStatus> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // The status has to be computed before the moves below, because resolve_status reads the name
    // and version that they empty.
    const auto status = resolve_status(e, installed);
    out.push_back(HubExtensionWithStatus{std::move(e.name), std::move(e.version), std::move(e.tags),
                                         std::move(e.display_name), std::move(e.description),
                                         std::move(e.author), std::move(e.icon), e.bundled, status});
  }
  co_return out;
}

// ---- the installer ----

HubInstaller::HubInstaller(HubIndexManager index, ExtensionRegistry registry,
                           std::shared_ptr<realtime::EventBroadcaster> event_bus)
    : index_(std::move(index)), registry_(std::move(registry)), event_bus_(std::move(event_bus)) {}

// Does nothing without an event bus. The "error" key is present in each event and is null when
// there is no error, so listeners can rely on one shape.
void HubInstaller::broadcast_state_changed(const std::string& name, std::string_view status,
                                           std::optional<std::string> error) const {
  if (!event_bus_) return;
  Json data = Json::object();
  data["name"] = name;
  data["status"] = std::string(status);
  data["error"] = error ? Json(std::move(*error)) : Json(nullptr);
  event_bus_->broadcast(api_types::WebSocketMessage::make("hub.state-changed", std::move(data)));
}

// Ends a failed operation with the same text in the event and in the response. The event gets a
// copy first, since the text is then moved into the response.
HubOperationResponse HubInstaller::fail(const std::string& name, std::string text) const {
  broadcast_state_changed(name, "failed", text);
  return HubOperationResponse{false, std::move(text)};
}

// Runs its checks from cheap to costly: the manifest exists, reads within the size cap, parses,
// and validates. The first one that fails supplies the error. The registry is not touched, so a
// refused folder leaves the loaded extensions as they were.
std::expected<void, ExtensionError> HubInstaller::verify_installation(
    const std::filesystem::path& folder) const {
  const auto manifest_path = resolve_manifest_path(folder);
  if (!detail::has_metadata(manifest_path)) {
    return std::unexpected(
        ExtensionError::manifest_validation("Manifest not found: " + manifest_path.string()));
  }
  auto bytes = detail::read_file_capped(manifest_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_manifest_inner(*bytes, folder);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid.error()));
  // Resolving contributions needs a LoadedExtension, so one is built by hand with made-up state
  // and dropped afterwards. The returned contributions are discarded and have no say in the
  // result.
  LoadedExtension check;
  check.manifest = std::move(*manifest);
  // A path that is not valid UTF-8 becomes an empty string, the same rule load_all applies to its
  // extensions.
  check.directory = common::text::is_valid_utf8(folder.native()) ? folder.native() : std::string();
  check.state.name = "verification-check";
  check.state.last_version = "0.0.0";
  check.state.enabled = true;
  (void)resolve_extension_contributions(check);
  hub_logger()->debug("hub: installation verification passed dir={}", folder.string());
  return {};
}

namespace {

// Why an extension whose folder verified is not among the loaded ones after
// the reload.
std::string not_loaded_reason(const std::filesystem::path& folder, const std::string& app_version) {
  // Repeats the two compatibility tests in the order filter_by_engine_compatibility uses, so that
  // the user learns which one excluded the extension.
  auto bytes = detail::read_file_capped(resolve_manifest_path(folder));
  if (bytes) {
    if (auto manifest = parse_manifest_inner(*bytes, folder)) {
      LoadedExtension candidate;
      candidate.manifest = std::move(*manifest);
      const auto& m = candidate.manifest;
      auto version = semver::parse_version(app_version);
      // A failed engine test implies that the manifest states an engine requirement, because
      // is_engine_compatible accepts a missing one. That is why m.engine can be dereferenced
      // below.
      if (version && !is_engine_compatible(candidate, *version)) {
        return ExtensionError::engine_incompatible(m.name, m.engine->mirbex.value_or(""), app_version)
            .display();
      }
      if (!is_api_version_compatible(candidate)) {
        return ExtensionError::api_version_incompatible(m.name, m.api_version.value_or(""),
                                                        std::string(kSupportedApiVersion))
            .display();
      }
    }
  }
  // Reached when both tests pass or the manifest can no longer be read or parsed. A folder that
  // load_all skips for a duplicate name, for instance, would pass both tests.
  return "the extension was not loaded after the registry reload";
}

// Compares the paths with links and dot components resolved, so two spellings of one folder match.
// An error on either side counts as different folders.
bool same_folder(const std::string& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

}  // namespace

// Install and update share these steps and differ only in their texts: both need the name in the
// index and the folder already on disk. The reload comes after all folder checks, so a refused
// folder does not trigger one. The name is taken by value because it must outlive the suspension
// at the reload.
asio::awaitable<HubOperationResponse> HubInstaller::install_or_update(std::string name, Operation op) const {
  const bool install = op == Operation::Install;
  hub_logger()->info("{} name={}", install ? "hub: installing extension" : "hub: updating extension", name);
  broadcast_state_changed(name, install ? "installing" : "updating", std::nullopt);
  const std::string verify_prefix =
      install ? "Installation verification failed: " : "Update verification failed: ";
  auto entry = index_.get_extension(name);
  if (!entry) co_return fail(name, fmt::format("Extension '{}' not found in hub index", name));
  if (auto refused = validate_hub_name(entry->name)) co_return fail(name, std::move(*refused));
  const auto folder = index_.hub_dir() / entry->name;
  if (!detail::has_metadata(folder)) {
    co_return fail(name, install ? fmt::format("Extension directory not found: {}. Remote download not yet "
                                               "implemented.",
                                               folder.string())
                                 : fmt::format("Extension not installed: {}", folder.string()));
  }
  // A folder that is a link to somewhere else is not part of the install folder.
  std::error_code link_ec;
  // symlink_status looks at the entry itself, where status would follow the link and report the
  // target's type.
  const bool is_link = std::filesystem::is_symlink(std::filesystem::symlink_status(folder, link_ec));
  if (is_link || !detail::contained_in(index_.hub_dir(), folder)) {
    co_return fail(name, verify_prefix + ExtensionError::path_traversal(folder.string()).display());
  }
  if (auto verified = verify_installation(folder); !verified) {
    co_return fail(name, verify_prefix + verified.error().display());
  }
  // registry_ is const inside this const method; the copy gives a non-const object to call the
  // reload on.
  ExtensionRegistry registry = registry_;  // a handle on the same registry
  co_await registry.hot_reload();
  bool loaded = false;
  // Success is decided by folder, not by name. An extension of the same name loaded from another
  // scan path does not count as this installation, and a manifest whose name differs from the
  // index entry still does.
  for (const auto& summary : registry_.get_loaded_extensions()) {
    auto extension = registry_.get_extension_by_name(summary.name);
    if (extension && same_folder(extension->directory, folder)) {
      loaded = true;
      break;
    }
  }
  if (!loaded) co_return fail(name, verify_prefix + not_loaded_reason(folder, registry_.app_version()));
  broadcast_state_changed(name, "installed", std::nullopt);
  hub_logger()->info(
      "{} name={}", install ? "hub: extension installed successfully" : "hub: extension updated successfully",
      name);
  co_return HubOperationResponse{true, std::nullopt};
}

asio::awaitable<HubOperationResponse> HubInstaller::install(std::string name) const {
  return install_or_update(std::move(name), Operation::Install);
}

asio::awaitable<HubOperationResponse> HubInstaller::update(std::string name) const {
  return install_or_update(std::move(name), Operation::Update);
}

// Does not consult the index, so an extension that the hub no longer lists can still be removed.
// The name is then the caller's raw text, which is why it is validated before anything else
// happens.
asio::awaitable<HubOperationResponse> HubInstaller::uninstall(std::string name) const {
  if (auto refused = validate_hub_name(name)) co_return fail(name, std::move(*refused));
  hub_logger()->info("hub: uninstalling extension name={}", name);
  const auto folder = index_.hub_dir() / name;
  if (!detail::has_metadata(folder)) {
    co_return fail(name, fmt::format("Extension '{}' is not installed", name));
  }
  // remove_all removes links as links; their targets stay.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // A failed removal can leave part of the folder behind, and this path returns without reloading
  // the registry.
  if (ec) {
    hub_logger()->warn("hub: failed to remove extension directory name={} error={}", name, ec.message());
    co_return fail(name, "Failed to remove extension directory: " + ec.message());
  }
  // The reload must follow the removal; while the folder is still there, a new scan could pick the
  // extension up again.
  ExtensionRegistry registry = registry_;  // a handle on the same registry
  co_await registry.hot_reload();
  broadcast_state_changed(name, "uninstalled", std::nullopt);
  hub_logger()->info("hub: extension uninstalled successfully name={}", name);
  co_return HubOperationResponse{true, std::nullopt};
}

// Reports extensions that are both listed in the index and loaded, where the index version is
// strictly newer. With 1.3.0 in the index and 1.2.0 loaded, the row holds the name, 1.2.0 and then
// 1.3.0. Bundled entries are skipped, as resolve_status shows them as installed whatever their
// version.
asio::awaitable<std::vector<HubUpdateInfo>> HubInstaller::check_updates() const {
  std::vector<HubExtensionWithStatus> rows;
  rows = co_await index_.load_index();
  const auto loaded = registry_.get_loaded_extensions();
  std::vector<HubUpdateInfo> out;
  if (rows.empty() || loaded.empty()) co_return out;
  for (const auto& row : rows) {
    if (row.bundled) continue;
    const auto it =
        std::find_if(loaded.begin(), loaded.end(), [&](const auto& s) { return s.name == row.name; });
    if (it != loaded.end() && is_newer(row.version, it->version)) {
      out.push_back(HubUpdateInfo{row.name, it->version, row.version});
    }
  }
  co_return out;
}

}  // namespace mirbex::extension
