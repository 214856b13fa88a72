#pragma once
// Workspace snapshots: what changed in a workspace folder since a baseline,
// the baseline text of a file, staging and unstaging, and reverting a change.
//
// A workspace with its own `.git` entry is worked on in its own repository
// ("git-repo": the baseline is its HEAD, staging acts on the user's index).
// Any other folder gets a repository of ours in the system's temporary
// folder ("snapshot": "mirbex-snapshot-" and 16 hex digits, owner-only, its
// work tree the workspace), whose one commit "Initial snapshot" of every
// file left in by the ignore rules is the baseline; `dispose` deletes it.
// "Staged": the index differs from the baseline; "unstaged": the work tree
// differs from the index.
//
// The service remembers initialised workspaces by their text exactly as
// sent, in memory only. Every call does its git and disk work as one task on
// the blocking pool and opens the repository afresh. Overlapping `init`
// calls for one folder run one after the other, so a repeated `init` only
// reports. Every operation but `init` and `dispose` refuses a workspace text
// that was not initialised (BadRequest "Workspace not initialized: {}").

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/file.hpp"
#include "mirbex/file/error.hpp"

namespace mirbex::file {

using SnapshotMode = api_types::file::SnapshotMode;
using FileChangeOperation = api_types::file::FileChangeOperation;

// What the service keeps of one initialised workspace; never changed.
struct WorkspaceState {
  std::filesystem::path repo_path;  // the snapshot folder, or the workspace itself in git-repo mode
  std::filesystem::path workspace;  // canonical, taken at init
  SnapshotMode mode = SnapshotMode::Snapshot;
  // Folders no snapshot call reads, writes or lists (the server's data folder).
  std::vector<std::filesystem::path> excluded;
};

struct SnapshotInfo {
  SnapshotMode mode = SnapshotMode::Snapshot;
  std::optional<std::string> branch;  // HEAD's short name in git-repo mode, when it has one

  bool operator==(const SnapshotInfo&) const = default;
};

struct FileChangeInfo {
  std::string file_path;      // the workspace, "/", the relative path
  std::string relative_path;  // "/"-separated, relative to the work tree
  FileChangeOperation operation = FileChangeOperation::Modify;

  bool operator==(const FileChangeInfo&) const = default;
};

struct CompareResult {
  std::vector<FileChangeInfo> staged;
  std::vector<FileChangeInfo> unstaged;

  bool operator==(const CompareResult&) const = default;
};

// The baseline text of a file is returned up to this size (256 MiB).
inline constexpr std::uint64_t kMaxBaselineBytes = 268'435'456;

class ISnapshotService {
 public:
  virtual ~ISnapshotService() = default;

  virtual boost::asio::awaitable<FileResult<SnapshotInfo>> init(std::string workspace) = 0;
  virtual boost::asio::awaitable<FileResult<SnapshotInfo>> get_info(std::string workspace) = 0;
  virtual boost::asio::awaitable<FileResult<CompareResult>> compare(std::string workspace) = 0;
  // Nothing: no baseline commit, the file is not in it, or its bytes are not
  // UTF-8.
  virtual boost::asio::awaitable<FileResult<std::optional<std::string>>> get_baseline_content(
      std::string workspace, std::string file_path) = 0;
  virtual boost::asio::awaitable<FileResult<void>> stage_file(std::string workspace,
                                                              std::string file_path) = 0;
  virtual boost::asio::awaitable<FileResult<void>> stage_all(std::string workspace) = 0;
  virtual boost::asio::awaitable<FileResult<void>> unstage_file(std::string workspace,
                                                                std::string file_path) = 0;
  virtual boost::asio::awaitable<FileResult<void>> unstage_all(std::string workspace) = 0;
  // "create": deletes the file (the index is left alone); "modify" and
  // "delete": writes the baseline content back (index entry included).
  virtual boost::asio::awaitable<FileResult<void>> discard_file(std::string workspace, std::string file_path,
                                                                FileChangeOperation operation) = 0;
  // Unstages the file (a failure is ignored), then discards it.
  virtual boost::asio::awaitable<FileResult<void>> reset_file(std::string workspace, std::string file_path,
                                                              FileChangeOperation operation) = 0;
  virtual boost::asio::awaitable<FileResult<std::vector<std::string>>> get_branches(
      std::string workspace) = 0;
  // Forgets the workspace; in snapshot mode deletes its snapshot folder.
  virtual boost::asio::awaitable<FileResult<void>> dispose(std::string workspace) = 0;
};

class SnapshotService final : public ISnapshotService {
 public:
  // `excluded`: folders no call reads, writes or lists, wherever a workspace lies.
  explicit SnapshotService(std::vector<std::filesystem::path> excluded = {});
  ~SnapshotService() override;

  boost::asio::awaitable<FileResult<SnapshotInfo>> init(std::string workspace) override;
  boost::asio::awaitable<FileResult<SnapshotInfo>> get_info(std::string workspace) override;
  boost::asio::awaitable<FileResult<CompareResult>> compare(std::string workspace) override;
  boost::asio::awaitable<FileResult<std::optional<std::string>>> get_baseline_content(
      std::string workspace, std::string file_path) override;
  boost::asio::awaitable<FileResult<void>> stage_file(std::string workspace, std::string file_path) override;
  boost::asio::awaitable<FileResult<void>> stage_all(std::string workspace) override;
  boost::asio::awaitable<FileResult<void>> unstage_file(std::string workspace,
                                                        std::string file_path) override;
  boost::asio::awaitable<FileResult<void>> unstage_all(std::string workspace) override;
  boost::asio::awaitable<FileResult<void>> discard_file(std::string workspace, std::string file_path,
                                                        FileChangeOperation operation) override;
  boost::asio::awaitable<FileResult<void>> reset_file(std::string workspace, std::string file_path,
                                                      FileChangeOperation operation) override;
  boost::asio::awaitable<FileResult<std::vector<std::string>>> get_branches(std::string workspace) override;
  boost::asio::awaitable<FileResult<void>> dispose(std::string workspace) override;

 private:
  FileResult<WorkspaceState> get_state(const std::string& workspace) const;

  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The snapshot folder of a canonical workspace path (as text): the system's
// temporary folder joined with "mirbex-snapshot-" and the SipHash-1-3 (zero
// key) of the text's bytes and one 0xFF byte, as 16 lower-case hex digits.
std::filesystem::path temp_repo_path(std::string_view workspace_text);

}  // namespace mirbex::file
