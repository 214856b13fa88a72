#pragma once
// The excluded folders (the server's data folder and the other folders it
// keeps its own state in) known by what they are, wherever they are moved.
//
// Each folder is opened the first time its path is named (the file service
// names them as it starts) and its descriptor kept for the life of the
// process: the kernel keeps the descriptor on the folder when it is renamed
// or moved, by a file route or by a job's `mv` from outside the server, so
// the folder stays known by its device and inode and by the path the kernel
// has for it now. A folder made at the path later (the first one moved away)
// is kept beside it, so both are refused.
//
// The folders that hold a kept folder (its chain of parents up to the root,
// by device and inode) are read by walking ".." from the kept descriptor, and
// read again only when the kernel's path of the folder has changed: a view
// costs one stat of each path and one readlink of each kept descriptor,
// whatever the folders or their parents hold.
//
// The path a folder was given by is guarded as well: each link met on the
// way to it when the path is first named (a link of the written path, or of
// what a link names), while it leads to the folder or to one that holds it,
// and the folders on the way that hold such a link. Removing or renaming one
// would leave the path naming nothing, or another folder, at the next start.
// A view costs two stats of each such link more (none where the path has no
// link).
//
//   const auto view = kept_view(roots.excluded);
//   if (view.is_or_holds(st)) refuse();  // st: a folder an operation would remove

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "mirbex/file/path_safety.hpp"

namespace mirbex::file::detail {

// The links a kept folder's path, as it was given, met on its way (those of
// what a link names included): each link itself by its device and inode,
// where it was met (the links before it followed), and the folders met
// before it on the way.
struct WrittenLink {
  std::filesystem::path path;
  FolderIdentity identity;
  std::vector<FolderIdentity> above;
};

struct KeptView {
  // The kept folders, and those now at their paths.
  std::vector<FolderIdentity> folders;
  // Every folder above one of them, to the root, and every folder on the
  // path one was given by before a link of `links`.
  std::vector<FolderIdentity> holders;
  // Every link on the path one was given by that still leads to one of them
  // or to a folder that holds one: removed or renamed, it would leave the
  // path naming another folder (an empty one at the next start). One that
  // leads elsewhere now (the folder was moved away) is no longer theirs.
  std::vector<FolderIdentity> links;
  // Where the kernel has each of them now (canonical paths).
  std::vector<std::filesystem::path> places;
  // Their descriptors (owned by the record, open until the process ends).
  std::vector<int> tops;
  // A folder that exists could not be opened (no descriptor left): what it
  // holds cannot be told.
  bool unknown = false;

  // Whether the folder whose metadata (no link followed) is `st` is one of
  // them or holds one, or the link it is one of `links`.
  bool is_or_holds(const struct stat& st) const;
};

// Whether the regular file whose metadata is `st` is one of the guarded
// files at the top of the folders of `view` (is_guarded_file with a view
// taken once for many files).
bool is_guarded_file_of(const struct stat& st, const KeptView& view);

// Opens and keeps the folders not kept yet (a path naming no folder is
// tried again at the next call).
void keep_folders(const std::vector<std::filesystem::path>& folders);

// The kept folders of `folders` as they are now (each kept first if it was
// not).
KeptView kept_view(const std::vector<std::filesystem::path>& folders);

}  // namespace mirbex::file::detail
