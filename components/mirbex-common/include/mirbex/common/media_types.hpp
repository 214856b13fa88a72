#pragma once
// File extensions and the media type served for each: the one table of the
// tree (extension assets, logo assets, assistant avatars). A component that
// serves files takes its types from here and never keeps a list of its own;
// one that serves only some kinds says which extensions it accepts and
// types them here.
//
//   response.headers.set("content-type", common::content_type_for_path(file));
//
//   // Only the avatar kinds, compared exactly:
//   if (is_avatar_extension(ext)) type = *common::media_type_for_extension(ext);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::common {

// The media type for a file name's extension (the text after its last ".",
// case ignored); a name without one (or whose only "." is its first
// character) and an unknown extension give "application/octet-stream".
std::string content_type_for_path(const std::filesystem::path& path);

// The table's media type for an extension given without its "." and
// compared exactly (the table's extensions are lower case); none when the
// table has no row for it.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

}  // namespace mirbex::common
