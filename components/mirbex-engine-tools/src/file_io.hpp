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

// Gives the existing file `path` names (through symbolic links) the content
// `content` while it stays the same file to everyone who holds it: the same
// inode where it has other hard links, its owner, group and permission bits.
// Where that allows (one link, a folder we may write in, an owner and group
// we may give a file), the text goes to a temporary file beside it, synced,
// which then replaces the file by rename, so a failure leaves the file as it
// was. Otherwise the file is rewritten in place: the room for the new
// content is reserved first, so that running out of space fails before a
// byte of it is changed.
std::expected<void, int> replace_content(const std::filesystem::path& path, std::string_view content);

}  // namespace mirbex::engine_tools::file_io
