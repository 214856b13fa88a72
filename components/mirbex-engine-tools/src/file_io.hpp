#pragma once
// Writing a file's whole content so that a failure never leaves it half
// written: a temporary file of its own beside the target, then a rename.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::engine_tools::file_io {

// A temporary path beside `target` that no other writer of this process or
// of another process uses: "<target>.tmp.<pid>.<n>".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes `content` to a new file at `path` (refused when it exists); `mode`
// sets its permission bits (before the creation mask when absent: 0666).
std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view content,
                                        std::optional<mode_t> mode);
// Creates or truncates `path` and writes `content`.
std::expected<void, int> write_in_place(const std::filesystem::path& path, std::string_view content);
// The whole file; the error is an errno value.
std::expected<std::string, int> read_whole(const std::filesystem::path& path);

}  // namespace mirbex::engine_tools::file_io
