#pragma once
// Paths of an extension's pictures and pages, and the URLs under which the
// extension routes serve them: "/api/extensions/{name}/assets/{path}".
// Pure: nothing here touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::extension {

// The relative path of plain names that `path` names, or none when it holds a
// backslash, a root, a ".." component, or no name at all ("." components are
// dropped).
std::optional<std::filesystem::path> normalize_relative_asset_path(std::string_view path);

// The names of normalize_relative_asset_path(path) joined with "/".
std::optional<std::string> normalized_asset_url_path(std::string_view path);

// A value starting with "http://" or "https://" unchanged; otherwise the asset
// URL of its normalised path under `extension_name`, or none.
std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name,
                                                       std::string_view value);

}  // namespace mirbex::extension
