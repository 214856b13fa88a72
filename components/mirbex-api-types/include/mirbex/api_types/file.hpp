#pragma once
// The /api/fs routes of the file service: request bodies (one query), folder
// listings, copies, renames, file metadata and workspace snapshots. Paths are
// plain strings here; the file service resolves and confines them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::file {

// The kind of change of a file.
enum class FileChangeOperation : std::uint8_t { Create, Modify, Delete };

// How a workspace's snapshots are kept: its own git repository ("git-repo")
// or a separate one ("snapshot").
enum class SnapshotMode : std::uint8_t { GitRepo, Snapshot };

// Query of GET /api/fs/browse; the browse route reads `show_files` "1" and
// "true" as yes.
struct BrowseDirectoryQuery {
  std::optional<std::string> path;
  std::optional<std::string> show_files;

  bool operator==(const BrowseDirectoryQuery&) const = default;
};
MIRBEX_RECORD_DECL(BrowseDirectoryQuery);

// Body of POST /api/fs/dir.
struct GetFilesByDirRequest {
  std::string dir;
  std::string root;  // the root that each node's `relative_path` is measured from

  bool operator==(const GetFilesByDirRequest&) const = default;
};
MIRBEX_RECORD_DECL(GetFilesByDirRequest);

// Body of POST /api/fs/list.
struct ListWorkspaceFilesRequest {
  std::string root;

  bool operator==(const ListWorkspaceFilesRequest&) const = default;
};
MIRBEX_RECORD_DECL(ListWorkspaceFilesRequest);

// The bodies that name one entry of a workspace have one shape.
template <class Tag>
struct WorkspaceEntryRequest {
  std::string path;
  std::optional<std::string> workspace;

  bool operator==(const WorkspaceEntryRequest&) const = default;
};
using ReadFileRequest = WorkspaceEntryRequest<struct ReadFileTag>;
using ReadFileBufferRequest = WorkspaceEntryRequest<struct ReadFileBufferTag>;
using RemoveEntryRequest = WorkspaceEntryRequest<struct RemoveEntryTag>;
using GetImageBase64Request = WorkspaceEntryRequest<struct GetImageBase64Tag>;
using GetFileMetadataRequest = WorkspaceEntryRequest<struct GetFileMetadataTag>;
MIRBEX_RECORD_DECL(ReadFileRequest);
MIRBEX_RECORD_DECL(ReadFileBufferRequest);
MIRBEX_RECORD_DECL(RemoveEntryRequest);
MIRBEX_RECORD_DECL(GetImageBase64Request);
MIRBEX_RECORD_DECL(GetFileMetadataRequest);

// Body of POST /api/fs/write: the whole new content as text.
struct WriteFileRequest {
  std::string path;
  std::string data;
  std::optional<std::string> workspace;

  bool operator==(const WriteFileRequest&) const = default;
};
MIRBEX_RECORD_DECL(WriteFileRequest);

// Body of POST /api/fs/copy: files copied into `workspace`.
struct CopyFilesRequest {
  std::vector<std::string> file_paths;
  std::string workspace;
  std::optional<std::string> source_root;

  bool operator==(const CopyFilesRequest&) const = default;
};
MIRBEX_RECORD_DECL(CopyFilesRequest);

// Body of POST /api/fs/rename: a new name within the same folder.
struct RenameRequest {
  std::string path;
  std::string new_name;

  bool operator==(const RenameRequest&) const = default;
};
MIRBEX_RECORD_DECL(RenameRequest);

// Body of POST /api/fs/temp.
struct CreateTempFileRequest {
  std::string file_name;

  bool operator==(const CreateTempFileRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateTempFileRequest);

// Body of POST /api/fs/fetch-remote-image.
struct FetchRemoteImageRequest {
  std::string url;

  bool operator==(const FetchRemoteImageRequest&) const = default;
};
MIRBEX_RECORD_DECL(FetchRemoteImageRequest);

// One member of an archive: inline text or a file on disk (the zip route
// decides what an entry with neither means).
struct ZipFileEntry {
  std::string name;
  std::optional<std::string> content;
  std::optional<std::string> file_path;

  bool operator==(const ZipFileEntry&) const = default;
};
MIRBEX_RECORD_DECL(ZipFileEntry);

// Body of POST /api/fs/zip.
struct ZipRequest {
  std::string path;
  std::optional<std::string> request_id;  // names the job for CancelZipRequest
  std::vector<ZipFileEntry> files;

  bool operator==(const ZipRequest&) const = default;
};
MIRBEX_RECORD_DECL(ZipRequest);

// Body of POST /api/fs/zip/cancel.
struct CancelZipRequest {
  std::string request_id;

  bool operator==(const CancelZipRequest&) const = default;
};
MIRBEX_RECORD_DECL(CancelZipRequest);

// Body of the watch start and stop routes.
struct FileWatchRequest {
  std::string file_path;

  bool operator==(const FileWatchRequest&) const = default;
};
MIRBEX_RECORD_DECL(FileWatchRequest);

// The bodies that name a workspace have one shape.
template <class Tag>
struct WorkspaceRequest {
  std::string workspace;

  bool operator==(const WorkspaceRequest&) const = default;
};
using WorkspaceOfficeWatchRequest = WorkspaceRequest<struct WorkspaceOfficeWatchTag>;
using SnapshotWorkspaceRequest = WorkspaceRequest<struct SnapshotWorkspaceTag>;
MIRBEX_RECORD_DECL(WorkspaceOfficeWatchRequest);
MIRBEX_RECORD_DECL(SnapshotWorkspaceRequest);

// The bodies that name a file of a workspace have one shape.
template <class Tag>
struct WorkspaceFileRequest {
  std::string workspace;
  std::string file_path;

  bool operator==(const WorkspaceFileRequest&) const = default;
};
using SnapshotBaselineRequest = WorkspaceFileRequest<struct SnapshotBaselineTag>;
using SnapshotStageRequest = WorkspaceFileRequest<struct SnapshotStageTag>;
MIRBEX_RECORD_DECL(SnapshotBaselineRequest);
MIRBEX_RECORD_DECL(SnapshotStageRequest);

// Body of the snapshot discard and reset routes.
struct SnapshotDiscardRequest {
  std::string workspace;
  std::string file_path;
  FileChangeOperation operation = FileChangeOperation::Modify;

  bool operator==(const SnapshotDiscardRequest&) const = default;
};
MIRBEX_RECORD_DECL(SnapshotDiscardRequest);

// One entry of a folder listing; keys in camelCase, `size` and `modified`
// left out when absent.
struct BrowseEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_file = false;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;

  bool operator==(const BrowseEntry&) const = default;
};
MIRBEX_RECORD_DECL(BrowseEntry);

// Reply of GET /api/fs/browse; keys in camelCase, `parentPath` and `isRoot`
// left out when absent.
struct BrowseDirectoryResponse {
  std::string current_path;
  std::optional<std::string> parent_path;
  std::vector<BrowseEntry> items;
  bool can_go_up = false;
  bool truncated = false;
  std::optional<bool> is_root;

  bool operator==(const BrowseDirectoryResponse&) const = default;
};
MIRBEX_RECORD_DECL(BrowseDirectoryResponse);

// One node of a folder tree; `children` left out when absent.
struct DirOrFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  bool is_file = false;
  std::optional<std::vector<DirOrFileResponse>> children;

  bool operator==(const DirOrFileResponse&) const = default;
};
MIRBEX_RECORD_DECL(DirOrFileResponse);

struct WorkspaceFlatFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;

  bool operator==(const WorkspaceFlatFileResponse&) const = default;
};
MIRBEX_RECORD_DECL(WorkspaceFlatFileResponse);

struct CopyFilesResponse {
  std::vector<std::string> copied_files;
  std::vector<std::string> failed_files;

  bool operator==(const CopyFilesResponse&) const = default;
};
MIRBEX_RECORD_DECL(CopyFilesResponse);

struct RenameResponse {
  std::string new_path;

  bool operator==(const RenameResponse&) const = default;
};
MIRBEX_RECORD_DECL(RenameResponse);

// `is_directory` left out when absent.
struct FileMetadataResponse {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string type;  // a media type; "inode/directory" for a folder
  std::int64_t last_modified = 0;
  std::optional<bool> is_directory;

  bool operator==(const FileMetadataResponse&) const = default;
};
MIRBEX_RECORD_DECL(FileMetadataResponse);

// `branch` is written as null when absent (always in mode "snapshot").
struct SnapshotInfoResponse {
  SnapshotMode mode = SnapshotMode::Snapshot;
  std::optional<std::string> branch;

  bool operator==(const SnapshotInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(SnapshotInfoResponse);

struct FileChangeInfoResponse {
  std::string file_path;
  std::string relative_path;
  FileChangeOperation operation = FileChangeOperation::Modify;

  bool operator==(const FileChangeInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(FileChangeInfoResponse);

struct SnapshotCompareResponse {
  std::vector<FileChangeInfoResponse> staged;
  std::vector<FileChangeInfoResponse> unstaged;

  bool operator==(const SnapshotCompareResponse&) const = default;
};
MIRBEX_RECORD_DECL(SnapshotCompareResponse);

}  // namespace mirbex::api_types::file

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::file::FileChangeOperation> {
  using E = api_types::file::FileChangeOperation;
  static constexpr std::string_view name = "FileChangeOperation";
  static constexpr EnumName<E> names[] = {
      {"create", E::Create}, {"modify", E::Modify}, {"delete", E::Delete}};
};

template <>
struct EnumInfo<api_types::file::SnapshotMode> {
  using E = api_types::file::SnapshotMode;
  static constexpr std::string_view name = "SnapshotMode";
  static constexpr EnumName<E> names[] = {{"git-repo", E::GitRepo}, {"snapshot", E::Snapshot}};
};

}  // namespace mirbex::common::record
