#pragma once
// File extensions and the media type served for each (the common table of
// the web's types: extension assets, logo assets).

#include <filesystem>
#include <string>

namespace mirbex::common {

// The media type for a file name's extension (the text after its last ".",
// case ignored); a name without one (or whose only "." is its first
// character) and an unknown extension give "application/octet-stream".
std::string content_type_for_path(const std::filesystem::path& path);

}  // namespace mirbex::common
