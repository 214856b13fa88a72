#pragma once
// File events of Linux (inotify) for the watch service: one inotify instance
// per watcher, read by a loop that the owner spawns into a task group.
// Cancelling that task ends the watcher (its descriptor is closed then).
//
// A watch of a file reports events on the file's own path; a watch of a
// folder reports the folder's own events with its path and its entries'
// events with theirs; a recursive watch also watches every folder below,
// including folders created later (whose files, already there when their
// watch is added, are reported as created).
//
// A watcher may be limited (WatchLimits): at most so many watches of its
// own, drawn from an allowance it shares with other watchers. A recursive
// watch past the limit is coarser: folders are added nearest first, and those
// beyond the limit are left out (logged once per watch).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirbex::file::detail {

// An allowance of inotify watches shared by several watchers.
class WatchBudget {
 public:
  explicit WatchBudget(std::size_t total) : left_(total) {}
  // One watch taken; false when none is left.
  bool take();
  void give_back(std::size_t count);
  std::size_t left() const;

 private:
  mutable std::mutex mutex_;
  std::size_t left_;
};

struct WatchLimits {
  std::size_t per_watcher = 65536;
  std::shared_ptr<WatchBudget> shared;  // none: only the watcher's own limit
};

struct WatchEvent {
  enum class Kind { Access, Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;  // absolute, as the file system names them
};

// Why inotify_init1 failed with `error`, naming what ran out: EMFILE is
// both the user's inotify instances (fs.inotify.max_user_instances) and
// the process's descriptors, told apart by whether a descriptor can still
// be opened.
std::string inotify_init_error(int error);

class InotifyWatcher : public std::enable_shared_from_this<InotifyWatcher> {
 public:
  // Called on the loop's strand for every event.
  using Handler = std::function<void(const WatchEvent&)>;

  static std::expected<std::shared_ptr<InotifyWatcher>, std::string> create(Handler handler,
                                                                            WatchLimits limits = {});
  ~InotifyWatcher();

  // The text of a watch refused by the limits.
  static constexpr const char* kLimitText = "too many folders are watched";

  // A recursive watch whose first folder is refused by the limits fails
  // with kLimitText; one that reaches the limit below keeps what it added.
  std::expected<void, std::string> watch(const std::filesystem::path& path, bool recursive);
  void unwatch(const std::filesystem::path& path);
  // Removes every watch, giving its allowance back at once.
  void unwatch_all();

  // The watches held.
  std::size_t watch_count() const;

  // Reads and dispatches events until cancelled or the descriptor fails.
  static boost::asio::awaitable<void> run(std::shared_ptr<InotifyWatcher> self);

 private:
  InotifyWatcher(int fd, Handler handler, WatchLimits limits)
      : fd_(fd), handler_(std::move(handler)), limits_(std::move(limits)) {}
  // A watch of the limits taken (false: none left), or given back.
  bool take_allowance();
  void give_back(std::size_t count);
  void forget(int wd);
  std::expected<int, std::string> add_one(const std::string& path, bool recursive);
  // Watches the folders below `dir`; reports files found in them as created
  // when `report` is set.
  void add_below(const std::string& dir, bool report, std::vector<std::string>& found);
  void dispatch(const char* data, std::size_t size);

  int fd_;
  Handler handler_;
  WatchLimits limits_;
  mutable std::mutex mutex_;
  struct Watch {
    std::string path;
    bool recursive = false;
  };
  std::size_t held_ = 0;  // watches drawn from the limits, in flight included
  std::map<int, Watch> by_wd_;
  std::map<std::string, int> by_path_;
};

}  // namespace mirbex::file::detail
