#pragma once
// The checks that confine a path to the allowed roots. They resolve paths on
// every call (a root created later counts from the next check on), create and
// change nothing, and may block on the file system: call them from the
// blocking pool or before handing work to it.
//
// Lying under a root compares whole components: /a/b/c lies under /a/b and
// /a/b under itself, /a/bc does not. A root that cannot be resolved is
// skipped. Error texts quote the path as the client sent it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/file/error.hpp"

namespace mirbex::file {

using Roots = std::vector<std::filesystem::path>;

// The canonical form of `path` (absolute, every link followed, "." and ".."
// removed), or the operating-system error. A path with a NUL byte fails.
FileResult<std::filesystem::path> canonical_path(std::string_view path, std::error_code& ec);
std::optional<std::filesystem::path> try_canonical(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, by whole components; both
// are taken as written.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path's parent and last component as written, with empty and "."
// components dropped ("/" and "" have no parent; a path ending in ".." no
// last component; the parent of a bare name is empty).
std::optional<std::string> lexical_parent(std::string_view path);
std::optional<std::string> lexical_file_name(std::string_view path);

// A path that must exist: its canonical form when that lies under a root.
FileResult<std::filesystem::path> validate_path(std::string_view path, const Roots& roots);
// A path about to be created or overwritten: its resolved folder (which must
// lie under a root) joined with its last component, which is not resolved.
FileResult<std::filesystem::path> validate_path_for_write(std::string_view path, const Roots& roots);
// validate_path with `extra_root` tried after the roots.
FileResult<std::filesystem::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                                const std::optional<std::string>& extra_root);

// Lexical: `path` made absolute (not resolved) lies under one of the
// resolved roots or the resolved extra root.
bool path_uses_allowed_root(const Roots& roots, std::string_view path,
                            const std::optional<std::string>& extra_root);

// The traversal rule of the single-entry operations: a NUL byte or a ".."
// component anywhere.
bool has_traversal(std::string_view path);

// A last component longer than the file system takes (255 bytes) is refused
// before anything is tried: BadRequest "file name is too long ({n} bytes; at
// most 255)".
std::optional<FileError> name_too_long(std::string_view name);

// A path as clients see it: its bytes as UTF-8, each invalid sequence
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirbex::file

namespace mirbex::file {

// The system's temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// The allowed roots of a launch: the temporary folder, the home folder (the
// temporary folder again when none is known), and `work_dir` unless it
// equals one of those two, compared component by component. Nothing is
// resolved or created.
Roots default_allowed_roots(const std::filesystem::path& work_dir);

}  // namespace mirbex::file
