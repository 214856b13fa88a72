/*
 * Finds built-in logos by path and decides how a request for one is answered. A request path is
 * screened and normalised, then found by binary search in a table made on first use, and the bytes
 * and ETag are copied into the result. The table's entries are views into the embedded data and
 * into the table's own strings, so they stay valid as long as the table, which is a static.
 */
#include "mirbex/assets/service.hpp"

#include <algorithm>
#include <vector>

#include "embedded_logos.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/media_types.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assets {

namespace {

// The table with each file's ETag, made once: the bytes never change while
// the program runs.
struct LogoTable {
  std::vector<std::string> etags;
  std::vector<LogoFile> files;

  LogoTable() {
    etags.reserve(detail::kEmbeddedLogoCount);
    files.reserve(detail::kEmbeddedLogoCount);
    for (std::size_t i = 0; i < detail::kEmbeddedLogoCount; ++i)
      etags.push_back('"' + common::sha256_hex(detail::kEmbeddedLogos[i].bytes) + '"');
    // A second loop, because each entry keeps a view into etags: all of those strings must be in
    // place before the first view is taken, and etags must not grow or be copied elsewhere
    // afterwards.
    for (std::size_t i = 0; i < detail::kEmbeddedLogoCount; ++i)
      files.push_back(LogoFile{detail::kEmbeddedLogos[i].path, detail::kEmbeddedLogos[i].bytes, etags[i]});
  }

  static const LogoTable& instance() {
    static const LogoTable table;
    return table;
  }
};

AssetError escapes(std::string_view path) {
  return AssetError{AssetError::Kind::Forbidden, "Asset path escapes logos root: " + std::string(path)};
}

// The path's components without empty and "." ones joined by "/"; none for
// a root or a ".." component.
std::optional<std::string> normalised_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // A ".." is refused outright, not resolved, so "a/../b" fails although it would stay inside
    // the folder. By contrast "./a//b/" comes out as "a/b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

const LogoFile* LogoAssets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto files = all();
  // Relies on the table being in ascending path order. For an unknown key lower_bound gives the
  // next greater path or the end, hence the check that follows.
  const auto it = std::lower_bound(files.begin(), files.end(), key,
                                   [](const LogoFile& file, const std::string& k) { return file.path < k; });
  if (it == files.end() || it->path != key) return nullptr;
  return &*it;
}

std::span<const LogoFile> LogoAssets::all() { return LogoTable::instance().files; }

common::ApiError AssetError::to_api_error() const {
  switch (kind) {
    case Kind::NotFound:
      return common::ApiError::NotFound(message);
    case Kind::Forbidden:
      return common::ApiError::Forbidden(message);
    case Kind::Internal:
      return common::ApiError::Internal(message);
  }
  return common::ApiError::Internal(message);
}

std::expected<ServedLogo, AssetError> AssetService::get_logo(std::string_view path) const {
  // Must come before the lookup, since LogoAssets::get reads a backslash as a slash and would find
  // the file.
  if (path.find_first_of("\\:") != std::string_view::npos) return std::unexpected(escapes(path));
  const auto joined = normalised_path(path);
  if (!joined || joined->empty()) return std::unexpected(escapes(path));
  const LogoFile* file = LogoAssets::get(*joined);
  if (file == nullptr) return std::unexpected(AssetError{AssetError::Kind::NotFound, "Logo asset not found"});
  std::string content_type = common::content_type_for_path(std::filesystem::path(*joined));
  if (!is_header_text(content_type)) content_type = "application/octet-stream";
  return ServedLogo{std::string(file->bytes), std::move(content_type), std::string(file->etag)};
}

bool AssetService::etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag) {
  // The whole header is screened before it is split, so one byte outside the permitted range
  // spoils the list even if an earlier piece matches.
  if (!if_none_match || !is_header_text(*if_none_match) || !is_header_text(etag)) return false;
  std::string_view rest = *if_none_match;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = common::trim_white_space(rest.substr(0, comma));
    if (piece == "*" || piece == etag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace mirbex::assets
