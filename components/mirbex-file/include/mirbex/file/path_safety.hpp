#pragma once
// The checks that confine a path to the allowed roots. They resolve paths on
// every call (a root created later counts from the next check on), create and
// change nothing, and may block on the file system: call them from the
// blocking pool or before handing work to it.
//
// Lying under a root compares whole components: /a/b/c lies under /a/b and
// /a/b under itself, /a/bc does not. A root that cannot be resolved is
// skipped. Error texts quote the path as the client sent it.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/file/error.hpp"

namespace mirbex::file {

// The allowed roots, and the folders refused below them whoever asks (the
// server's own data folder): a path in one of those is answered as a path
// outside the roots.
struct Roots : std::vector<std::filesystem::path> {
  using std::vector<std::filesystem::path>::vector;
  Roots() = default;
  Roots(std::vector<std::filesystem::path> roots) : std::vector<std::filesystem::path>(std::move(roots)) {}

  std::vector<std::filesystem::path> excluded;
};

// The canonical form of `path` (absolute, every link followed, "." and ".."
// removed), or the operating-system error. A path with a NUL byte fails.
FileResult<std::filesystem::path> canonical_path(std::string_view path, std::error_code& ec);
std::optional<std::filesystem::path> try_canonical(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, by whole components; both
// are taken as written.
using common::lies_under;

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

// Whether the canonical `path` is one of the excluded folders or lies in one
// (within_folders).
bool is_excluded(const std::filesystem::path& path, const Roots& roots);

// Whether `path` is one of `folders` or lies in one: by its path (each
// folder as written and as it resolves) or by what it is, its device and
// inode or those of a folder above it, so that a bind mount or a second
// mount of a folder elsewhere is that folder too; a file mounted on its own
// is one of theirs when the mount table says the file it shows lies in one
// of them. An entry of `path` that does not exist (yet) is skipped.
bool within_folders(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);
// within_folders whose walk by identity starts at `judged_from` (the path
// or a folder above it) instead of at the path.
bool within_folders(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders,
                    const std::filesystem::path& judged_from);

// For one request that judges many paths (the members of a zip): while it
// lives, on this thread, the folders within_folders found holding none of
// the folders are remembered, so that the walk up from the next path stops
// at the first of them and the shared folders above are judged once, not
// once a path (what a mount or a move changes within the request is the
// same race as between a check and its use).
class JudgedFoldersScope {
 public:
  JudgedFoldersScope();
  ~JudgedFoldersScope();
  JudgedFoldersScope(const JudgedFoldersScope&) = delete;
  JudgedFoldersScope& operator=(const JudgedFoldersScope&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* outer_ = nullptr;
};

// The files of an excluded folder (the server's data folder) that must
// never be served under any name: those at its top whose name is one of
// these, or one of these followed by "." or "-" and more (the data key;
// the database with its write-ahead log, shared memory and journal, the
// backups of a corrupt one and the copy of a former one; the record of
// revoked sessions; the record of chat replies being streamed, which
// carries the platforms' context tokens), temporary files of their writers
// included. Their writers name them: mirbex/app (data key, database),
// mirbex/db (its companions, backups and copies), mirbex/auth (revoked
// sessions), mirbex/channel (open replies).
inline constexpr std::array<std::string_view, 5> kGuardedNames = {
    "data-key", "mirbex-backend.db", "zaredo.db", "revoked-sessions", "channel-open-replies.json"};
bool is_guarded_name(std::string_view name);

// Whether the regular file whose metadata is `st` is, by its device and
// inode, one of the guarded files of `folders` as they are at this moment:
// a file made or replaced a moment ago counts, and so does a hard link of
// one made a moment ago. Each folder's top is listed once and its guarded
// files then kept from the kernel's notices of its entries (its folders are
// never opened), so the cost does not grow with what the folders hold, at
// their top or below; where a folder cannot be kept so (no inotify watch to
// be had, a network or user-space file system) its top is listed at each
// check.
bool is_guarded_file(const struct stat& st, const std::vector<std::filesystem::path>& folders);

// The identity rule of the excluded folders' files, the one every road that
// reads, copies, snapshots, previews or hands over a file applies (through
// open_confined, or through these where it has no descriptor of its own):
// an entry is one of theirs when it lies in one of them (is_excluded), or
// when it is a regular file with more than one name that is one of their
// guarded files (is_guarded_file), whatever its name here (a hard link of
// the data key or the database in a workspace). Any other file with a
// second name in an excluded folder is the user's to read by the name
// outside it. A folder has one name, and a mount that shows one elsewhere
// is told by within_folders.
//
// The handed-over folder of an excluded folder (kHandedOverFolder) holds
// the names the server gives the documents of its live previews
// (mirbex/office); a launcher is handed the user's own file, never one of
// these.
inline constexpr std::string_view kHandedOverFolder = "handed-over";
bool is_excluded_file(const struct stat& st, const Roots& roots);
// The rule for an open entry whose kernel path is `where`: also true when
// its metadata cannot be read. A regular file is compared with the guarded
// files whatever its link count says now: an entry opened by a second name
// that has gone since has one name left, in an excluded folder.
bool is_excluded_entry(int fd, const std::filesystem::path& where, const Roots& roots);
// The same, the folders by identity judged from `judged_from` (a folder
// above `where`) up: for an entry reached from that folder without crossing
// a mount, where nothing between them can show an excluded folder under
// another name (within_folders with `judged_from`).
bool is_excluded_entry(int fd, const std::filesystem::path& where, const Roots& roots,
                       const std::filesystem::path& judged_from);

// Keeps the excluded folders known by what they are from this call on (the
// file service calls it as it starts): each is opened once and its
// descriptor kept, so that it is refused by its device and inode wherever
// it is moved after (by a route, or by a job's `mv` outside the server),
// and so are its guarded files, whose record is made here too (what a
// guarded name holds is known before a mount can cover it). Every check
// below keeps a folder it names for the first time the same way.
void guard_excluded_folders(const Roots& roots);

// Whether the entry whose metadata (no link followed) is `st`, at the
// canonical `where`, is one of the excluded folders or holds one: its
// device and inode are those of an excluded folder or of a folder above one
// (as the kernel has them now, wherever they were moved; a bind mount of
// such a folder is that folder), or of a link or a folder on the path an
// excluded folder was given by (`--data-dir <h>/lnk/my-data`: the link
// `lnk` and the folder `<h>`), or a mount below `where` shows one. Only a
// folder or a link can hold one. Costs one readlink of each kept folder and
// one read of the mount table, whatever the folders hold.
bool holds_excluded(const struct stat& st, const std::filesystem::path& where, const Roots& roots);

// The refusal of an operation on such an entry: Forbidden "cannot
// {operation} '{path}': it holds the server's data folder" (`path` as the
// request gave it), told to the client as the cause kHoldsDataFolder in
// `field` (the data folder's own path is never named).
inline constexpr std::string_view kHoldsDataFolder = "the folder holds the server's data folder";
FileError holds_excluded_error(std::string_view operation, std::string_view path, std::string field = "path");

// The excluded folders as written and where the kernel has them now (as
// they resolve, wherever they were moved), for listings that test many
// real paths: lies_in_any(path, hidden) is the path half of
// is_excluded(path, ...) without resolving anything again; a listing also
// leaves out a folder that is_one_of(its metadata, folder_identities(...)),
// which it walks into from a path that is not hidden.
std::vector<std::filesystem::path> hidden_folders(const std::vector<std::filesystem::path>& excluded);
bool lies_in_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The places below `under` (itself excluded) where a mount shows one of
// `folders` under another path (a bind mount of it or of a folder above it,
// a second mount of its file system), and the mount points of its files
// mounted alone, from the process's mount table; `under` as the kernel
// spells it (canonical).
std::vector<std::filesystem::path> mounts_of(const std::vector<std::filesystem::path>& folders,
                                             const std::filesystem::path& under);

// A folder as the kernel knows it, whatever path reaches it.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};
// The identities of the folders that exist (links followed).
std::vector<FolderIdentity> folder_identities(const std::vector<std::filesystem::path>& folders);
// Whether the entry whose metadata is `st` is a folder of `identities`.
bool is_one_of(const struct stat& st, const std::vector<FolderIdentity>& identities);

// An entry opened through the one confinement road: the path as given (made
// absolute against the working folder, "." and empty components dropped, no
// ".." allowed) must lie under a root, as the root is written or as it
// resolves, and is opened below that root in one go without following any
// link (mirbex/common/confined_path.hpp). Everything after works on `fd`;
// `path` is where the kernel has the entry, and no excluded folder holds it.
//
// Errors: a path under no root is PathOutsideSandbox (`operation` in its
// details) when it resolves and BadRequest "cannot resolve path ..." when it
// does not; a link met on the way, or an excluded folder, is
// PathOutsideSandbox; a missing entry BadRequest "cannot resolve path '{}':
// {os text}" (`missing` set).
struct ConfinedEntry {
  common::UniqueFd fd;
  std::filesystem::path path;
};
struct ConfinedError {
  FileError error;
  bool missing = false;
};
std::expected<ConfinedEntry, ConfinedError> open_confined(std::string_view path, const Roots& roots,
                                                          const std::optional<std::string>& extra_root,
                                                          int flags, std::string_view operation);

// For one request that opens many files (the members of a zip): the folder
// each lies in is opened through the road once (open_confined, judged as any
// entry) and held while this lives, and each file is then opened below it
// by its name alone (common::open_name_below), so that what a file costs
// does not grow with the depth of its path. `open` answers only for a
// regular file the held folder answers for alone: none for anything else
// (a link, a folder or a mount point in its place, a path with a link or a
// ".." on the way, a file of an excluded folder by identity, any failure),
// which the caller then takes through its whole road, so that every refusal
// and its text stay that road's. At most 16 folders are held (the oldest
// closed first). What moves within the request is the race between a check
// and its use that every road has.
class ConfinedFolders {
 public:
  explicit ConfinedFolders(const Roots& roots);
  ~ConfinedFolders();
  ConfinedFolders(const ConfinedFolders&) = delete;
  ConfinedFolders& operator=(const ConfinedFolders&) = delete;

  // The file open, and where the kernel has it, as text (a path object
  // would parse every component of it again).
  struct Entry {
    common::UniqueFd fd;
    std::string path;
  };
  std::optional<Entry> open(std::string_view path, int flags);

 private:
  struct Folder;
  const Folder* folder_of(const std::string& written);

  const Roots& roots_;
  std::vector<Folder> folders_;
};

// The folder of a path about to be written, opened through the road (read
// access, so that it can be synced), and the last component as written. A
// missing folder is BadRequest "cannot resolve parent of '{}': {}".
struct ConfinedParent {
  common::UniqueFd dir;
  std::filesystem::path dir_path;
  std::string name;
};
FileResult<ConfinedParent> open_confined_parent(std::string_view path, const Roots& roots);

// The entry a removal or a rename acts on: its folder through the road and
// its last component as itself (a link is the link, never its target). An
// entry that is one of the excluded folders, holds one, or is a link or
// folder on the path one was given by (holds_excluded) is refused as
// holds_excluded_error(operation, path); one inside an excluded folder, or
// under no root, is PathOutsideSandbox; a missing one BadRequest "cannot
// resolve path '{}': {os text}".
FileResult<ConfinedParent> open_entry_itself(std::string_view path, const Roots& roots,
                                             std::string_view operation);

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
// `data_dir`, when given, is refused below them all, and so is each of
// `state_dirs` (the other folders the server keeps its own state in).
Roots default_allowed_roots(const std::filesystem::path& work_dir,
                            std::optional<std::filesystem::path> data_dir = std::nullopt,
                            const std::vector<std::filesystem::path>& state_dirs = {});

}  // namespace mirbex::file
