/*
 * Ties the messages for browsing, reading, writing, copying, zipping, watching and snapshotting
 * files to their field names. File contents and long lists get explicit limits, and contents may
 * hold zero bytes. Key spelling is not uniform: the two browse records use camelCase for several
 * keys, the others the member names as they stand.
 */
#include "mirbex/api_types/file.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::file {

MIRBEX_RECORD(BrowseDirectoryQuery, MIRBEX_FIELD(path).default_none(),
              MIRBEX_FIELD(show_files).default_none());

MIRBEX_RECORD(GetFilesByDirRequest, MIRBEX_FIELD(dir), MIRBEX_FIELD(root));

MIRBEX_RECORD(ListWorkspaceFilesRequest, MIRBEX_FIELD(root));

// Five requests share one shape, so the macro keeps their fields equal: a change here reaches all
// of them. A request that needs a field of its own has to leave the macro and be written out.
#define MIRBEX_WORKSPACE_ENTRY(T) MIRBEX_RECORD(T, MIRBEX_FIELD(path), MIRBEX_FIELD(workspace).default_none())
MIRBEX_WORKSPACE_ENTRY(ReadFileRequest);
MIRBEX_WORKSPACE_ENTRY(ReadFileBufferRequest);
MIRBEX_WORKSPACE_ENTRY(RemoveEntryRequest);
MIRBEX_WORKSPACE_ENTRY(GetImageBase64Request);
MIRBEX_WORKSPACE_ENTRY(GetFileMetadataRequest);
#undef MIRBEX_WORKSPACE_ENTRY

// allow_nul lets the data hold zero bytes, which file contents may well have. path gets no such
// leave: system calls that take C strings would end a path at its first zero byte.
MIRBEX_RECORD(WriteFileRequest, MIRBEX_FIELD(path),
              MIRBEX_FIELD(data).max_bytes(common::bounds::kMaxBodyText).allow_nul(),
              MIRBEX_FIELD(workspace).default_none());

MIRBEX_RECORD(CopyFilesRequest, MIRBEX_FIELD(file_paths).max_items(common::bounds::kMaxFileEntries),
              MIRBEX_FIELD(workspace), MIRBEX_FIELD(source_root).default_none());

MIRBEX_RECORD(RenameRequest, MIRBEX_FIELD(path), MIRBEX_FIELD(new_name));

MIRBEX_RECORD(CreateTempFileRequest, MIRBEX_FIELD(file_name));

MIRBEX_RECORD(FetchRemoteImageRequest, MIRBEX_FIELD(url));

// An entry can bring its content inline or name a file by file_path. Both are optional, so an
// entry with neither or with both still reads, and the code that builds the archive has to deal
// with those cases.
MIRBEX_RECORD(ZipFileEntry, MIRBEX_FIELD(name),
              MIRBEX_FIELD(content).default_none().max_bytes(common::bounds::kMaxBodyText).allow_nul(),
              MIRBEX_FIELD(file_path).default_none());

// Without a request_id the client has no id to put in a CancelZipRequest, so a zip it may want to
// stop should be sent with one.
MIRBEX_RECORD(ZipRequest, MIRBEX_FIELD(path), MIRBEX_FIELD(request_id).default_none(),
              MIRBEX_FIELD(files).max_items(common::bounds::kMaxFileEntries));

MIRBEX_RECORD(CancelZipRequest, MIRBEX_FIELD(request_id));

MIRBEX_RECORD(FileWatchRequest, MIRBEX_FIELD(file_path));

MIRBEX_RECORD(WorkspaceOfficeWatchRequest, MIRBEX_FIELD(workspace));
MIRBEX_RECORD(SnapshotWorkspaceRequest, MIRBEX_FIELD(workspace));

MIRBEX_RECORD(SnapshotBaselineRequest, MIRBEX_FIELD(workspace), MIRBEX_FIELD(file_path));
MIRBEX_RECORD(SnapshotStageRequest, MIRBEX_FIELD(workspace), MIRBEX_FIELD(file_path));

MIRBEX_RECORD(SnapshotDiscardRequest, MIRBEX_FIELD(workspace), MIRBEX_FIELD(file_path),
              MIRBEX_FIELD(operation));

// field() is used where the key differs from the member name: is_directory is written as
// isDirectory. The member can be renamed freely, but the quoted key is what clients read.
MIRBEX_RECORD(BrowseEntry, MIRBEX_FIELD(name), MIRBEX_FIELD(path), field("isDirectory", &Self::is_directory),
              field("isFile", &Self::is_file), MIRBEX_FIELD(size).omit_when_none(),
              MIRBEX_FIELD(modified).omit_when_none());

// parentPath is missing when there is no parent to offer, while canGoUp is written in every reply,
// so canGoUp is the steadier key for a client to test.
MIRBEX_RECORD(BrowseDirectoryResponse, field("currentPath", &Self::current_path),
              field("parentPath", &Self::parent_path).omit_when_none(), MIRBEX_FIELD(items),
              field("canGoUp", &Self::can_go_up), MIRBEX_FIELD(truncated),
              field("isRoot", &Self::is_root).omit_when_none());

// children tells two cases apart: none leaves the key out, while an empty list is written as an
// empty list.
MIRBEX_RECORD(DirOrFileResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(full_path), MIRBEX_FIELD(relative_path),
              MIRBEX_FIELD(is_dir), MIRBEX_FIELD(is_file), MIRBEX_FIELD(children).omit_when_none());

MIRBEX_RECORD(WorkspaceFlatFileResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(full_path),
              MIRBEX_FIELD(relative_path));

MIRBEX_RECORD(CopyFilesResponse, MIRBEX_FIELD(copied_files), MIRBEX_FIELD(failed_files));

MIRBEX_RECORD(RenameResponse, MIRBEX_FIELD(new_path));

// Here the key is is_directory, unlike isDirectory in BrowseEntry, so a client cannot read both
// records with the same code.
MIRBEX_RECORD(FileMetadataResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(path), MIRBEX_FIELD(size),
              MIRBEX_FIELD(type), MIRBEX_FIELD(last_modified), MIRBEX_FIELD(is_directory).omit_when_none());

// branch is the exception among the optional reply fields here: with null_when_none the key stays
// and holds null, so clients can count on finding it.
MIRBEX_RECORD(SnapshotInfoResponse, MIRBEX_FIELD(mode), MIRBEX_FIELD(branch).null_when_none());

MIRBEX_RECORD(FileChangeInfoResponse, MIRBEX_FIELD(file_path), MIRBEX_FIELD(relative_path),
              MIRBEX_FIELD(operation));

MIRBEX_RECORD(SnapshotCompareResponse, MIRBEX_FIELD(staged), MIRBEX_FIELD(unstaged));

}  // namespace mirbex::api_types::file
