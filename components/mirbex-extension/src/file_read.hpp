#pragma once
// Reading files of an extension folder and the states file: whole files up
// to a cap, and the test whether a canonical path lies inside a folder.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension::detail {

// The largest manifest, referenced file or states file read.
inline constexpr std::size_t kMaxExtensionFileBytes = 4 * 1024 * 1024;

// The bytes of the regular file at `path` (links followed). A folder, a
// special file or a file above `cap` bytes is refused as Io; a missing file
// gives the Io error whose code is no_such_file_or_directory (`missing`
// set when given).
std::expected<std::string, ExtensionError> read_file_capped(const std::filesystem::path& path,
                                                            std::size_t cap = kMaxExtensionFileBytes,
                                                            bool* missing = nullptr);

}  // namespace mirbex::extension::detail
