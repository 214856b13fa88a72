#pragma once
// The file service behind the /api/fs routes. Every operation does its cheap
// checks on the calling task and its file-system work on the blocking pool,
// and answers its result or a FileError. Paths sent back are text
// (path_text): canonical wherever they went through a path check.
//
// Every single-entry operation opens its path once, below its root, without
// following a link anywhere on the way (open_confined), and works on that
// descriptor after. A link met on the way is answered as a path outside the
// roots; in the last component a write refuses one, and a removal or a
// rename acts on the link itself, never on its target.
//
// A write replaces the file: its bytes go to a private temporary file beside
// it, synced and given the old file's mode, then renamed over the name. A
// crash leaves the old file or the new one, and another hard link of the old
// file keeps the old text. A file with several names is read like any other
// (the name inside the roots is one of its own names, and only its owner
// could have made it), unless it is a file of an excluded folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/file/error.hpp"
#include "mirbex/file/path_safety.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::http {
class HttpClient;
}

namespace mirbex::file {

// Whole-file reads stop at 256 MiB (checked before any byte is read).
inline constexpr std::uint64_t kMaxReadBytes = 268'435'456;
// A regular file past this size is streamed by the replies that carry it
// as Base64 (read-buffer, image-base64) or as a JSON text (read): read and
// encoded a piece at a time as the client takes the reply, never held whole.
inline constexpr std::uint64_t kStreamedReplyBytes = 256 * 1024;

// A file opened for a reply that carries it as Base64: the bytes of a small
// one (or of one that is no regular file), else the regular file left open
// (`fd`, its `size` when opened), to be read as the reply is written.
// `media_type`: the type of an image's data URL.
struct ReplyFile {
  std::optional<std::string> bytes;
  common::UniqueFd fd;
  std::uint64_t size = 0;
  std::string media_type;
};

// A workspace listing stops at this many files.
inline constexpr std::size_t kMaxListedFiles = 20'000;

struct FileMetadata {
  std::string name;
  std::string path;
  std::string mime_type;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;
  bool is_directory = false;

  bool operator==(const FileMetadata&) const = default;
};

// One node of a two-level folder tree (children empty for files).
struct DirOrFile {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  std::vector<DirOrFile> children;

  bool operator==(const DirOrFile&) const = default;
};

// One file of a workspace listing.
struct WorkspaceFlatFile {
  std::string name;
  std::string full_path;
  std::string relative_path;

  bool operator==(const WorkspaceFlatFile&) const = default;
};

// What a copy into a workspace did with each source, as the request named it.
struct CopyResult {
  std::vector<std::string> copied_files;
  std::vector<std::string> failed_files;

  bool operator==(const CopyResult&) const = default;
};

// The hosts remote images may come from: GitHub's web host and its six
// user-content hosts, unless a setting names others.
std::vector<std::string> default_image_hosts();

// The picture answered when a remote image cannot be had.
std::string placeholder_svg_data_url();

// One member of an archive: inline bytes, or a file read from its path.
struct ZipEntry {
  std::string name;
  std::optional<std::string> content;  // set: a content entry
  std::string file_path;               // a file entry's path as the request gave it
};

class IFileService {
 public:
  virtual ~IFileService() = default;

  virtual boost::asio::awaitable<FileResult<std::vector<DirOrFile>>> get_files_by_dir(std::string dir,
                                                                                      std::string root) = 0;
  // Every file of a workspace that its ignore files leave in (at most
  // kMaxListedFiles), walked once and then served from the cache until a
  // write or removal through this service names the workspace.
  virtual boost::asio::awaitable<FileResult<std::vector<WorkspaceFlatFile>>> list_workspace_files(
      std::string root) = 0;
  virtual boost::asio::awaitable<FileResult<FileMetadata>> get_file_metadata(
      std::string path, std::optional<std::string> workspace) = 0;
  // Nothing: the file is absent (missing inside the roots or the workspace).
  virtual boost::asio::awaitable<FileResult<std::optional<std::string>>> read_file(
      std::string path, std::optional<std::string> workspace) = 0;
  virtual boost::asio::awaitable<FileResult<std::optional<std::string>>> read_file_buffer(
      std::string path, std::optional<std::string> workspace) = 0;
  // read_file_buffer for a reply: a regular file past kStreamedReplyBytes
  // is handed over open, not read.
  virtual boost::asio::awaitable<FileResult<std::optional<ReplyFile>>> open_file_buffer(
      std::string path, std::optional<std::string> workspace) = 0;
  // read_file for a reply: a regular file past kStreamedReplyBytes is read
  // through once, a piece at a time, to judge its text (the same refusal as
  // read_file's when it is no UTF-8), then handed over open from its start.
  virtual boost::asio::awaitable<FileResult<std::optional<ReplyFile>>> open_file_text(
      std::string path, std::optional<std::string> workspace) = 0;
  // `owner`: the user who writes or removes; the change event carries that
  // id, so that in normal mode it reaches that user's clients only.
  virtual boost::asio::awaitable<FileResult<bool>> write_file(std::string path, std::string content,
                                                              std::string workspace, std::string owner) = 0;
  virtual boost::asio::awaitable<FileResult<void>> remove_entry(std::string path, std::string workspace,
                                                                std::string owner) = 0;
  // The new path as text.
  virtual boost::asio::awaitable<FileResult<std::string>> rename_entry(std::string path,
                                                                       std::string new_name) = 0;
  // Files copied into a workspace (below `source_root` they keep their
  // folders, else their bare names); a file that fails is listed, not fatal.
  virtual boost::asio::awaitable<FileResult<CopyResult>> copy_files_to_workspace(
      std::vector<std::string> file_paths, std::string workspace, std::optional<std::string> source_root) = 0;
  // An empty file of that name in the program's temporary folder (emptied
  // when it is there); its path.
  virtual boost::asio::awaitable<FileResult<std::string>> create_temp_file(std::string file_name) = 0;
  // The bytes stored under a free name ("name(2).ext" up to 1000) in the
  // conversation's upload folder ("general" without one); its path.
  virtual boost::asio::awaitable<FileResult<std::string>> create_upload_file(
      std::string file_name, std::string data, std::optional<std::string> conversation_id) = 0;
  // The file as a data URL, its media type from its extension.
  virtual boost::asio::awaitable<FileResult<std::string>> get_image_base64(
      std::string path, std::optional<std::string> workspace) = 0;
  // get_image_base64 for a reply: a regular file past kStreamedReplyBytes
  // is handed over open with its media type, not read.
  virtual boost::asio::awaitable<FileResult<ReplyFile>> open_image(std::string path,
                                                                   std::optional<std::string> workspace) = 0;
  // Writes the archive (deflated, entries in order): true when complete,
  // false when cancelled through `request_id` (no file left then).
  virtual boost::asio::awaitable<FileResult<bool>> create_zip(std::string path, std::vector<ZipEntry> entries,
                                                              std::optional<std::string> request_id) = 0;
  // Whether a running job had that id (it stops at its next entry).
  virtual bool cancel_zip(const std::string& request_id) = 0;
  // The image at an http(s) URL of an allowed host as a data URL (at most
  // 5 MiB, 5 redirects, 30 s); the placeholder for anything that fails.
  virtual boost::asio::awaitable<std::string> fetch_remote_image(std::string url) = 0;
};

// Remote images: the allowed hosts, and the client to fetch them with
// (none: every fetch answers the placeholder).
struct RemoteImages {
  std::vector<std::string> hosts = default_image_hosts();
  std::shared_ptr<http::HttpClient> client;
};

class FileService final : public IFileService {
 public:
  FileService(std::shared_ptr<realtime::EventBroadcaster> broadcaster, Roots allowed_roots,
              RemoteImages remote_images = {});
  ~FileService() override;

  const Roots& allowed_roots() const { return allowed_roots_; }

  boost::asio::awaitable<FileResult<std::vector<DirOrFile>>> get_files_by_dir(std::string dir,
                                                                              std::string root) override;
  boost::asio::awaitable<FileResult<std::vector<WorkspaceFlatFile>>> list_workspace_files(
      std::string root) override;
  boost::asio::awaitable<FileResult<FileMetadata>> get_file_metadata(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<std::optional<std::string>>> read_file(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<std::optional<std::string>>> read_file_buffer(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<std::optional<ReplyFile>>> open_file_buffer(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<std::optional<ReplyFile>>> open_file_text(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<ReplyFile>> open_image(std::string path,
                                                           std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<bool>> write_file(std::string path, std::string content,
                                                      std::string workspace, std::string owner) override;
  boost::asio::awaitable<FileResult<void>> remove_entry(std::string path, std::string workspace,
                                                        std::string owner) override;
  boost::asio::awaitable<FileResult<std::string>> rename_entry(std::string path,
                                                               std::string new_name) override;
  boost::asio::awaitable<FileResult<CopyResult>> copy_files_to_workspace(
      std::vector<std::string> file_paths, std::string workspace,
      std::optional<std::string> source_root) override;
  boost::asio::awaitable<FileResult<std::string>> create_temp_file(std::string file_name) override;
  boost::asio::awaitable<FileResult<std::string>> create_upload_file(
      std::string file_name, std::string data, std::optional<std::string> conversation_id) override;
  boost::asio::awaitable<FileResult<std::string>> get_image_base64(
      std::string path, std::optional<std::string> workspace) override;
  boost::asio::awaitable<FileResult<bool>> create_zip(std::string path, std::vector<ZipEntry> entries,
                                                      std::optional<std::string> request_id) override;
  bool cancel_zip(const std::string& request_id) override;
  boost::asio::awaitable<std::string> fetch_remote_image(std::string url) override;

  // Drops the cached listing of one workspace (none cached: nothing).
  void invalidate_cache(const std::string& key);

 private:
  void publish_change(const std::filesystem::path& file_path, std::optional<std::string> content,
                      const std::string& workspace, const char* operation, std::string owner);

  struct Caches;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  Roots allowed_roots_;
  std::unique_ptr<Caches> caches_;
  RemoteImages remote_images_;
};

// The blocking body of get_files_by_dir: both paths canonical. Entries in
// a `hidden` folder (hidden_folders) are left out.
FileResult<std::vector<DirOrFile>> build_dir_tree_sync(const std::filesystem::path& dir,
                                                       const std::filesystem::path& root,
                                                       const std::vector<std::filesystem::path>& hidden = {});

// The blocking body of list_workspace_files: the root canonical. Unreadable
// entries are logged and skipped; a `hidden` folder is neither walked nor
// listed.
std::vector<WorkspaceFlatFile> list_workspace_files_sync(
    const std::filesystem::path& root, std::size_t cap = kMaxListedFiles,
    const std::vector<std::filesystem::path>& hidden = {});

// The program's folder in the system's temporary folder ("mirbex").
std::filesystem::path temp_files_dir();

// Creates `dir` owner-only, or takes the one there when it is a folder of this
// user reached without a link; anything else is refused with its reason.
FileResult<void> ensure_private_dir(const std::filesystem::path& dir);

// A proposed upload name reduced to its last segment after either
// separator, trimmed of white space; nothing when nothing is left.
std::optional<std::string> sanitize_upload_filename(std::string_view name);

// `path` with `root` stripped as a leading prefix of whole components; the
// whole path when it does not lie under `root`.
std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace mirbex::file
