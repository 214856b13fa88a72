#pragma once
// The logo images built into the program (model makers, cloud model
// platforms, agent and coding tools, the product's own marks), looked up by
// their exact, case-sensitive path below the logos folder
// ("ai-major/openai.svg"); nothing is read from disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirbex/common/error.hpp"

namespace mirbex::assets {

struct LogoFile {
  std::string_view path;
  std::string_view bytes;
  std::string_view etag;  // the quoted SHA-256 of the bytes
};

class LogoAssets {
 public:
  // The file at `path` ("\" read as "/"), or null.
  static const LogoFile* get(std::string_view path);
  // Every file, in ascending byte order of their paths.
  static std::span<const LogoFile> all();
};

// What a request for a logo is answered with.
struct ServedLogo {
  std::string bytes;
  std::string content_type;
  std::string etag;  // the SHA-256 of the bytes, 64 lower-case hex digits between double quotes
};

struct AssetError {
  enum class Kind : std::uint8_t { NotFound, Forbidden, Internal };
  Kind kind = Kind::NotFound;
  std::string message;

  // NotFound 404 with the message, Forbidden 403 "Forbidden.", Internal 500.
  common::ApiError to_api_error() const;
};

// Stateless.
class AssetService {
 public:
  // The logo at `path`: Forbidden "Asset path escapes logos root: {path}" for
  // a path with "\" or ":", a root, a ".." component or nothing left after
  // dropping empty and "." components; NotFound "Logo asset not found" when
  // no logo has the path.
  std::expected<ServedLogo, AssetError> get_logo(std::string_view path) const;
  // Whether an If-None-Match value names the ETag: one of its comma-separated
  // pieces, trimmed, is "*" or the ETag exactly (a weak validator never is);
  // none, or a byte other than a tab or visible ASCII in either, is no match.
  static bool etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag);
};

}  // namespace mirbex::assets
