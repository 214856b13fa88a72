/*
 * Reduces a relative asset path to a plain slash-separated form and builds the API URL for an
 * extension's asset from it. Each function builds on the one before, and a refusal travels up as
 * an empty optional. The work is on text alone; the file system is not asked.
 */
#include "mirbex/extension/asset_paths.hpp"

namespace mirbex::extension {

std::optional<std::filesystem::path> normalize_relative_asset_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.starts_with('/')) return std::nullopt;
  std::filesystem::path out;
  bool any = false;
  std::size_t start = 0;
  // Empty and "." parts are dropped, so "a//./b/" gives "a/b", while "" or "./" leaves no part and
  // is refused.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused even where the path would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      out /= std::string(part);
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> normalized_asset_url_path(std::string_view path) {
  auto normal = normalize_relative_asset_path(path);
  if (!normal) return std::nullopt;
  return normal->generic_string();
}

std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name,
                                                       std::string_view value) {
  if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
  auto joined = normalized_asset_url_path(value);
  if (!joined) return std::nullopt;
  std::string url = "/api/extensions/";
  url.append(extension_name);
  url.append("/assets/");
  url.append(*joined);
  return url;
}

}  // namespace mirbex::extension
