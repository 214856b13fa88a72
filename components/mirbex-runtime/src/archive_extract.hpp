#pragma once
// Unpacking a downloaded archive (tar with gzip or xz, zip) held in memory
// into a folder: file modes narrowed to their owner's bits (the folder's
// own folders 0700), modification times kept, existing files overwritten.
// An entry whose name is absolute or climbs out with "..", a link whose
// target lies outside the folder (absolute, or climbing above it), or an
// entry that would be written through a symbolic link, is refused and ends
// the unpacking with an error naming the entry; so is an entry that is not a
// regular file, folder or link ("archive entry of a kind not allowed:
// <entry>", before anything is made for it), and an archive past the bounds
// of archive_parts.hpp (entries, unpacked bytes). The caller unpacks into a
// folder of its own and removes it on a refusal.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirbex::runtime {

std::expected<void, std::string> extract_archive_bytes(std::string_view bytes,
                                                       const std::filesystem::path& into);
// The same, read from the file `archive` as it goes.
std::expected<void, std::string> extract_archive_file(const std::filesystem::path& archive,
                                                      const std::filesystem::path& into);

}  // namespace mirbex::runtime
