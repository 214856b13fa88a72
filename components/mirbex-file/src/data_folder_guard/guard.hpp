#pragma once
// The data-folder guard.
//
// The rule: the server's data folder and the other folders it keeps its own
// state in (the kept folders, Roots::excluded) are never removed, moved,
// copied, zipped or read through the file routes, wherever they are and by
// whatever name reaches them: by the path they were named by and every link
// on it, by where the kernel has them now (moved by a route or by a job's
// `mv`), by what they are (device and inode: a bind mount or a second mount
// shows the same folder), and so are the folders that hold one and the
// guarded files at their top under any other name (a hard link of the data
// key in a workspace).
//
// The road a request takes through it (the functions are declared in
// mirbex/file/path_safety.hpp; the pieces below are this folder's own):
//
//   service start      guard_excluded_folders: each kept folder opened once
//                      and its descriptor kept (kept_folders.hpp), the record
//                      of its guarded files made (guarded_tops.hpp)
//   read, metadata,    open_confined -> is_excluded_entry: the entry lies in
//   image, zip member  a kept folder (within_folders: by path as written and
//                      as the kernel has it, by identity up its path, a file
//                      mounted alone by the mount table, mount_table.hpp), or
//                      is a guarded file by identity (GuardedTops)
//   write, upload      open_confined_parent -> is_excluded(folder / name)
//   remove, rename     open_entry_itself -> holds_excluded: the entry is a
//                      kept folder, holds one (KeptView::is_or_holds), is a
//                      link or a folder on the path one was given by, or a
//                      mount below it shows one; refused with
//                      holds_excluded_error (the cause kHoldsDataFolder); a
//                      folder's removal leaves any such folder met below whole
//   copy, zip sources  holds_excluded on a folder, is_guarded_file_of on a
//                      file (one KeptView for the whole copy)
//   listings, browse   hidden_folders / folder_identities: left out by path
//                      and by identity
//
// A check costs the same whatever the folders hold: nothing here walks a
// kept folder or lists one per check. The walk by identity up a path (one
// stat a folder) starts at the root for an entry open_confined reached
// within the root's mount (only a mount shows a kept folder under another
// name), and in a request that judges many paths (JudgedFoldersScope: a
// zip's members) stops at the folders found clean in it.

#include "data_folder_guard/kept_folders.hpp"
#include "mirbex/file/path_safety.hpp"
