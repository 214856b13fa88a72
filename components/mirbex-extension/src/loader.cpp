/*
 * Finds extension folders on disk and turns each manifest that can be read and parsed into an
 * enabled extension. Scan paths are resolved first, in order of priority and without repeats; the
 * loader then walks them in that order, and the first copy of a name wins. Compatibility with the
 * app and API versions is a separate pass, so loading alone still returns incompatible extensions.
 * A bad folder or manifest is logged and skipped without stopping the others.
 */
#include "mirbex/extension/loader.hpp"

#include <cstdlib>
#include <set>

#include "file_read.hpp"
#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/extension/manifest.hpp"

namespace mirbex::extension {
namespace {

namespace fs = std::filesystem;

// Paths compared by their components: repeated and trailing "/" and inner
// "." components do not count.
std::vector<std::string> path_key(const std::string& path) {
  // "/a//b/./" becomes "/", "a", "b", while "./a" keeps its leading dot. Nothing is looked up on
  // disk: ".." stays as it is, and two links to one folder remain different keys.
  std::vector<std::string> key;
  if (path.starts_with('/')) key.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && !(part == "." && !key.empty())) key.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return key;
}

// An unset variable and one that is not valid UTF-8 both give nullopt; a variable set to nothing
// gives an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !common::text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

// The order of the result is the priority load_all uses. Folders from the list come first, and
// with test_flag they are the only ones. A given data_dir replaces the defaults below the user's
// home.
std::vector<ScanPath> resolve_scan_paths_inner(const std::optional<std::string>& folder_list, bool test_flag,
                                               const std::optional<fs::path>& data_dir) {
  std::vector<ScanPath> out;
  std::set<std::vector<std::string>> seen;
  const auto add = [&](const std::string& path, ExtensionSource source) {
    // The first occurrence of a path keeps its place, spelling and source; a later repeat is
    // dropped.
    if (seen.insert(path_key(path)).second) out.push_back({path, source});
  };
  if (folder_list) {
    std::size_t start = 0;
    // The condition includes the end position, so a trailing colon just yields one more empty
    // piece. "/x::/y:" splits into "/x", "", "/y" and "", and only the two named folders are
    // added.
    while (start <= folder_list->size()) {
      const std::size_t colon = folder_list->find(':', start);
      const std::string piece =
          folder_list->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!piece.empty()) add(piece, ExtensionSource::Env);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (test_flag) return out;
  if (data_dir) {
    add((*data_dir / "extensions").string(), ExtensionSource::Local);
    std::error_code ec;
    // Links are resolved so that the folder's real name decides whether the sibling folder is
    // added; if that fails, the path is used as given. A data_dir of /srv/mirbex adds
    // /srv/mirbex/extensions and then /srv/extensions.
    fs::path canonical = fs::canonical(*data_dir, ec);
    if (ec) canonical = *data_dir;
    const std::string last = canonical.filename().string();
    if (last == "zaredo" || last == "mirbex") {
      add((canonical.parent_path() / "extensions").string(), ExtensionSource::AppData);
    }
    return out;
  }
  const auto home = common::user_dirs::home();
  if (home) add((*home / ".zaredo" / "extensions").string(), ExtensionSource::Local);
  if (const auto app_data = common::user_dirs::data_home(home))
    add((*app_data / "zaredo" / "extensions").string(), ExtensionSource::AppData);
  return out;
}

std::vector<ScanPath> resolve_scan_paths_for_data_dir(const std::optional<fs::path>& data_dir) {
  const auto folder_list = env_text("MIRBEX_EXTENSIONS_PATH");
  const auto flag = env_text("MIRBEX_E2E_TEST");
  return resolve_scan_paths_inner(folder_list, flag && *flag == "1", data_dir);
}

// Installs go to the scan path with the highest priority, which is the first folder from the
// environment if there is one. The fallback applies when the test flag is set and the environment
// names no folder.
fs::path resolve_install_target_dir_for_data_dir(const fs::path& data_dir) {
  const auto paths = resolve_scan_paths_for_data_dir(data_dir);
  if (!paths.empty()) return fs::path(paths.front().path);
  return data_dir / "extensions";
}

std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& scan_paths) {
  std::vector<LoadedExtension> result;
  std::set<std::string> names;
  for (const ScanPath& scan : scan_paths) {
    std::error_code ec;
    fs::directory_iterator it(scan.path, ec);
    if (ec) {
      // A scan path that does not exist is normal and passes silently; other errors are logged.
      // Both move on to the next path.
      if (ec != std::errc::no_such_file_or_directory) {
        loader_logger()->warn("failed to read extensions directory dir={} error={}", scan.path, ec.message());
      }
      continue;
    }
    std::vector<LoadedExtension> found;
    // If stepping to the next entry fails, the walk of this path ends, and the extensions found so
    // far are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // Links are followed here, so a link to a folder is loaded like a folder.
      if (!it->is_directory(entry_ec) || entry_ec) continue;
      const fs::path folder = it->path();
      const fs::path manifest_path = resolve_manifest_path(folder);
      auto bytes = detail::read_file_capped(manifest_path);
      std::expected<ExtensionManifest, ExtensionError> manifest =
          bytes ? parse_manifest_inner(*bytes, folder) : std::unexpected(std::move(bytes.error()));
      if (!manifest) {
        loader_logger()->warn("skipping extension with invalid manifest dir={} error={}", folder.string(),
                              manifest.error().display());
        continue;
      }
      LoadedExtension extension;
      const std::string dir = folder.string();
      extension.directory = common::text::is_valid_utf8(dir) ? dir : std::string();
      extension.source = scan.source;
      // The state copies name and version from the manifest, so these lines must stay before the
      // move of the manifest below.
      extension.state.name = manifest->name;
      extension.state.last_version = manifest->version;
      extension.state.enabled = true;
      extension.manifest = std::move(*manifest);
      loader_logger()->debug("loaded extension name={} dir={}", extension.manifest.name, dir);
      found.push_back(std::move(extension));
    }
    for (auto& extension : found) {
      // The set of names spans all scan paths, so an earlier path wins. For two folders of one
      // path with the same name the directory order decides, which is unspecified.
      if (!names.insert(extension.manifest.name).second) {
        loader_logger()->debug(
            "skipping duplicate extension (higher-priority copy already loaded) name={} skipped_path={}",
            extension.manifest.name, scan.path);
        continue;
      }
      result.push_back(std::move(extension));
    }
  }
  return result;
}

// A manifest without an engine requirement fits any app version, while a requirement that does not
// parse excludes the extension.
bool is_engine_compatible(const LoadedExtension& extension, const semver::Version& app_version) {
  const auto& engine = extension.manifest.engine;
  if (!engine || !engine->mirbex) return true;
  const std::string& required = *engine->mirbex;
  auto req = semver::VersionReq::parse(required);
  if (!req) {
    loader_logger()->warn(
        "extension filtered out: invalid engine version requirement name={} required={} error={}",
        extension.manifest.name, required, req.error());
    return false;
  }
  if (req->matches(app_version)) return true;
  loader_logger()->warn("extension filtered out: engine version incompatible name={} required={} actual={}",
                        extension.manifest.name, required, app_version.to_string());
  return false;
}

bool is_api_version_compatible(const LoadedExtension& extension) {
  const auto& declared = extension.manifest.api_version;
  if (!declared) return true;
  auto version = semver::parse_version(*declared);
  if (!version) {
    loader_logger()->warn("extension filtered out: invalid apiVersion name={} api_version={}",
                          extension.manifest.name, *declared);
    return false;
  }
  // The constant has to be a parsable version, as the result is dereferenced directly.
  const semver::Version supported = *semver::parse_version(kSupportedApiVersion);
  // The major version must match and the declared version may not be above the supported one. If
  // 1.2.0 were supported, 1.0.0 and 1.2.0 would pass, while 1.3.0 and 2.0.0 would not.
  if (version->major == supported.major && semver::compare(*version, supported) <= 0) return true;
  loader_logger()->warn("extension filtered out: apiVersion incompatible name={} declared={} supported={}",
                        extension.manifest.name, *declared, kSupportedApiVersion);
  return false;
}

// An app version that does not parse returns the list unchanged, so the apiVersion test is skipped
// as well. Otherwise the survivors keep their order, and an extension that fails the engine test
// is not tested further.
std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view app_version) {
  auto version = semver::parse_version(app_version);
  if (!version) {
    loader_logger()->warn("invalid app version \u2014 skipping engine compatibility filter app_version={}",
                          app_version);
    return extensions;
  }
  std::vector<LoadedExtension> kept;
  kept.reserve(extensions.size());
  for (auto& extension : extensions) {
    if (is_engine_compatible(extension, *version) && is_api_version_compatible(extension)) {
      kept.push_back(std::move(extension));
    }
  }
  return kept;
}

}  // namespace mirbex::extension
