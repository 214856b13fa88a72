#pragma once
// A reader of multipart/form-data bodies held in memory (a route's body, at
// most its limit): the file upload route and the speech-to-text upload. Each
// part's header block is capped, and so is the number of parts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::file::multipart {

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxParts = 1000;

struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;  // the part's Content-Type, parameters included
  std::string_view data;                    // a view into the body
};

// The boundary of a multipart/form-data content type; nothing when the type
// is another or names no usable boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// The parts of `body` in order, or the reason it cannot be read.
std::expected<std::vector<Part>, std::string> parse(std::string_view body, std::string_view boundary);

}  // namespace mirbex::file::multipart
