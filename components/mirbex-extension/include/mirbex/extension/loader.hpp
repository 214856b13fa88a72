#pragma once
// Finding the installed extensions: the scan folders in priority order, the
// hub's install folder, reading every sub-folder of every scan folder as one
// extension (the first copy of a name wins), and the engine and extension
// API filters. Blocking file-system work; nothing here fails towards its
// caller: problems are logged and the folder or extension is skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/extension/semver.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

// The extension API version this server supports.
inline constexpr std::string_view kSupportedApiVersion = "1.0.0";

// Scan folders from MIRBEX_EXTENSIONS_PATH (":"-separated, highest
// priority), then, unless MIRBEX_E2E_TEST is "1", the data folder's own
// "extensions" and, for a data folder named "zaredo" or "mirbex", the
// "extensions" folder beside it.
std::vector<ScanPath> resolve_scan_paths_for_data_dir(const std::optional<std::filesystem::path>& data_dir);
std::vector<ScanPath> resolve_scan_paths_inner(const std::optional<std::string>& folder_list, bool test_flag,
                                               const std::optional<std::filesystem::path>& data_dir);

// The first scan folder, else the data folder's "extensions".
std::filesystem::path resolve_install_target_dir_for_data_dir(const std::filesystem::path& data_dir);

// Every extension of the scan folders, in scan-folder order and, within one
// folder, in listing order; a later copy of a name is dropped.
std::vector<LoadedExtension> load_all(const std::vector<ScanPath>& scan_paths);

// Keeps the extensions whose engine requirement admits `app_version` and
// whose API version is supported. An application version that does not parse
// keeps every extension.
std::vector<LoadedExtension> filter_by_engine_compatibility(std::vector<LoadedExtension> extensions,
                                                            std::string_view app_version);
bool is_engine_compatible(const LoadedExtension& extension, const semver::Version& app_version);
bool is_api_version_compatible(const LoadedExtension& extension);

}  // namespace mirbex::extension
