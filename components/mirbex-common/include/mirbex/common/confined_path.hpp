#pragma once
// Paths confined to a root folder, the one way every part of the server
// tests and opens them.
//
// `lies_under` compares whole components as written: /a/b/c lies under /a/b
// and /a/b under itself, /a/bc does not, and a trailing separator of either
// path changes nothing. Nothing is resolved: callers that mean the file the
// path names pass canonical paths.
//
// `open_beneath` opens a path below an open root folder in one go without
// following any link at or below the root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of
// O_NOFOLLOW | O_DIRECTORY opens from the root). A link anywhere on the way
// fails with ELOOP, a ".." component or an absolute path with EXDEV. Work
// after that goes through the descriptor, so a name swapped for a link
// between a check and a use leads nowhere.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/private_files.hpp"

namespace mirbex::common {

// Whether `path` equals `root` or lies below it, component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether `path` lies below `root` and is not `root` itself.
bool lies_strictly_under(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` relative to `root`, by whole components ("" for the root itself);
// nothing when it does not lie under `root`.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// Opens `relative` (no absolute path, no ".." component; empty or "." is the
// root itself) below the folder open as `root_fd`, following no link;
// `flags` as for openat (O_CLOEXEC and O_NOFOLLOW are added), `mode` for a
// file it creates. The errno of a failure.
std::expected<UniqueFd, int> open_beneath(int root_fd, const std::filesystem::path& relative, int flags,
                                          mode_t mode = 0);

// open_beneath by the walk alone, as on a kernel without openat2.
std::expected<UniqueFd, int> open_beneath_by_walk(int root_fd, const std::filesystem::path& relative,
                                                  int flags, mode_t mode = 0);

// Opens the one name `name` (no "/", not "." or "..") in the folder open as
// `dir_fd`, following no link and crossing no mount point (openat2 with
// RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV): the cost of a
// file whose folder is held, whatever the folder's depth. ELOOP for a link
// (O_PATH included), EXDEV for a mount point, ENOSYS on a kernel without
// openat2, EINVAL for a name that is not one component.
std::expected<UniqueFd, int> open_name_below(int dir_fd, std::string_view name, int flags);

// The folder `root` opened as a starting point for open_beneath (links in
// the root's own path are followed: the root is trusted as configured).
std::expected<UniqueFd, int> open_root(const std::filesystem::path& root);

// The path the kernel has for an open descriptor (/proc/self/fd), or the
// errno.
std::expected<std::filesystem::path, int> descriptor_path(int fd);

// Whether this kernel answers openat2 (asked once); the walk is used without.
bool has_openat2();

}  // namespace mirbex::common
