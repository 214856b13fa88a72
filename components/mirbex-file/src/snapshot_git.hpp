#pragma once
// What the snapshot helpers share of the git library: its objects as owned
// handles, the failure texts, and the reads of HEAD and of the status list.
// Run on the blocking pool only.

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "git_library.hpp"
#include "mirbex/file/error.hpp"
#include "os_error.hpp"

namespace mirbex::file::snapshot {

// A libgit2 object freed by the table's function `Free`.
template <class T, auto detail::GitLibrary::*Free>
struct Freer {
  void operator()(T* object) const { (detail::libgit2().*Free)(object); }
};
template <class T, auto detail::GitLibrary::*Free>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Config = Owned<git_config, &detail::GitLibrary::config_free>;
using Index = Owned<git_index, &detail::GitLibrary::index_free>;
using Tree = Owned<git_tree, &detail::GitLibrary::tree_free>;
using TreeEntry = Owned<git_tree_entry, &detail::GitLibrary::tree_entry_free>;
using Signature = Owned<git_signature, &detail::GitLibrary::signature_free>;
using Object = Owned<git_object, &detail::GitLibrary::object_free>;
using Reference = Owned<git_reference, &detail::GitLibrary::reference_free>;
using Odb = Owned<git_odb, &detail::GitLibrary::odb_free>;
using Blob = Owned<git_blob, &detail::GitLibrary::blob_free>;
using StatusList = Owned<git_status_list, &detail::GitLibrary::status_list_free>;
using BranchIterator = Owned<git_branch_iterator, &detail::GitLibrary::branch_iterator_free>;

// Internal "{what}: {the library's error}", `what` already formatted.
FileError git_failure(std::string what);
FileError os_failure(std::string what, const std::error_code& ec);
// A failure of the library while it read the work tree (a listing, a
// status): the system's refusal of a file there, or a file that changed
// while it was read, is BadRequest with the library's text, naming it;
// anything else is git_failure.
FileError scan_failure(std::string what);

FileResult<Index> repository_index(git_repository* repo);

// The HEAD commit, as an object; `head_error` and `peel_error` lead the
// failures.
FileResult<Object> head_commit(git_repository* repo, const char* head_error, const char* peel_error);

// The blob HEAD holds at `file_path` and its file mode; nothing when HEAD or
// the entry is missing.
struct HeadBlob {
  git_oid id;
  git_filemode_t mode;
};
FileResult<std::optional<HeadBlob>> head_blob(git_repository* repo, const std::string& file_path);

// A path of the status list (no rename detection: both sides name it alike).
const char* status_path(const git_status_entry& entry);

// A failure is a scan_failure.
FileResult<StatusList> status_list(git_repository* repo, unsigned int flags, const char* what);

}  // namespace mirbex::file::snapshot
