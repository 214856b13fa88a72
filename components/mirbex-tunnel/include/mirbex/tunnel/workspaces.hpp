#pragma once
// The workspaces phones may use: the directories of this computer that the
// desktop user put on an allow-list (table `tunnel_workspaces`). Paired
// phones start conversations in them and read their files; nothing else of
// the computer is offered. Only the management routes change the list.
//
//   auto list = std::make_shared<WorkspaceAllowList>(repo, std::move(guards));
//   auto added = co_await list->add("/home/ann/code/app");   // Added, or a refusal
//   auto items = co_await list->listing();                   // every entry, checked now
//
// The list keeps no rows in memory: each operation reads the table again and
// checks the directories again on the blocking pool, so `valid` tells
// whether the directory is still the one that was offered (its real path
// still resolves to itself) at the moment of the call. An entry whose
// directory went away stays listed with `valid` false; nothing removes it
// but the user.
//
// Paths are compared by their comparison form: split at "/", repeated
// separators counting as one, a trailing one adding nothing and "."
// components dropped; the root is one component with an empty text, ".."
// stays a component of its own and is never resolved; letter case matters.
// So /a/./b, /a//b and /a/b/ are spelled alike, /a/../b and /b are not.
//
// No lock of its own: concurrent adds of one directory leave one row (its
// real path is unique in the table) and all of them answer its id.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/db/models/tunnel.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/workspaces/guards.hpp"

namespace mirbex::tunnel {

// The longest real path stored, in bytes.
inline constexpr std::size_t kMaxWorkspacePath = 4096;

// The real path of the directory `path` names (links followed): the path
// the system reports for the directory once it is open. Fails with the
// error of the open (no such path, not a directory, no permission, a name
// too long), with value_too_large when the directory opened but the system
// cannot report a real path that long (4096 bytes or more), and with
// no_such_file_or_directory when it reports no usable path (the directory
// was deleted while open). Blocking.
std::expected<std::filesystem::path, std::error_code> resolve_dir(const std::filesystem::path& path);

// Whether `path` still resolves to exactly itself, byte for byte.
bool still_itself(const std::filesystem::path& path);

// Why a directory offered for the list was refused.
enum class WorkspaceRefusal {
  NotDirectory,  // "workspace_not_directory"
  PathTooLong,   // "workspace_path_too_long"
  Unselectable,  // "workspace_unselectable"
  Unavailable,   // "unavailable": the entry with its path vanished twice while adding
};

std::string_view workspace_refusal_code(WorkspaceRefusal refusal);

// The text of a real path that may be stored: valid UTF-8 of at most 4096
// bytes (NotDirectory when not UTF-8, PathTooLong when longer).
std::expected<std::string, WorkspaceRefusal> recordable(const std::filesystem::path& path);

// Whether two path texts are spelled alike (false when either is not valid
// UTF-8). A leading "\\?\" is dropped and "\\?\UNC\" read as "\\" first.
bool spelled_alike(std::string_view a, std::string_view b);

// The rows whose real path is spelled alike `path`, in their order.
std::vector<const db::TunnelWorkspaceRow*> spelled_as(const std::vector<db::TunnelWorkspaceRow>& rows,
                                                      std::string_view path);

// Runs `work` on the blocking pool and awaits it; a job that ends without a
// result (it threw, or its wait was cancelled) is "the operation ended
// without an answer".
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TunnelError>> blocking(F work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  try {
    result.emplace(co_await common::async::run_blocking(work));
  } catch (...) {
    result.reset();
  }
  if (!result) co_return std::unexpected(TunnelError::no_answer());
  co_return std::move(*result);
}

// One entry as it is shown and used.
struct WorkspaceItem {
  std::string id;
  std::string real_path;
  // The last component of the real path, at most 80 characters.
  std::string name;
  // The real path with the home folder shown as "~", at most 1024 characters.
  std::string path_display;
  // Whether the directory was still itself when checked.
  bool valid = false;

  bool operator==(const WorkspaceItem&) const = default;
};

// A directory put on the list, or found on it already (`existed`).
struct Added {
  WorkspaceItem item;
  bool existed = false;
};

class WorkspaceAllowList {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, TunnelError>>;
  using AddResult = std::expected<Added, std::variant<WorkspaceRefusal, TunnelError>>;

  WorkspaceAllowList(std::shared_ptr<const db::ITunnelRepository> repo, WorkspaceGuards guards);

  const WorkspaceGuards& guards() const { return guards_; }

  // Every row, by position, then by id byte by byte.
  Result<std::vector<db::TunnelWorkspaceRow>> sorted_rows() const;
  // One item per row, in the order given, each directory checked now (one
  // blocking job for all of them).
  Result<std::vector<WorkspaceItem>> checked(std::vector<db::TunnelWorkspaceRow> rows) const;
  // Every entry in display order, invalid ones included.
  Result<std::vector<WorkspaceItem>> listing() const;
  // The entries that are still themselves, in display order.
  Result<std::vector<WorkspaceItem>> valid() const;
  // The entries spelled like `path` that are still themselves.
  Result<std::vector<WorkspaceItem>> valid_spelled_as(std::string path) const;
  // Puts the directory `path` (absolute) names on the list: its real path is
  // stored, once.
  boost::asio::awaitable<AddResult> add(std::string path) const;
  // Whether an entry was deleted.
  Result<bool> remove(std::string id) const;
  // The entry of `row` as it is shown.
  WorkspaceItem item(const db::TunnelWorkspaceRow& row, bool valid) const;

 private:
  std::shared_ptr<const db::ITunnelRepository> repo_;
  WorkspaceGuards guards_;
  std::optional<std::filesystem::path> display_home_;
};

// The one allow-list of the process, handed over once at start-up and never
// replaced. Thread-safe.
class WorkspaceCell {
 public:
  // False, and `list` dropped, when a list was handed over already.
  bool set(std::shared_ptr<const WorkspaceAllowList> list);
  // The list once handed over; none before.
  std::shared_ptr<const WorkspaceAllowList> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const WorkspaceAllowList> list_;
};

}  // namespace mirbex::tunnel
