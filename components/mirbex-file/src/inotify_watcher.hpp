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

struct WatchEvent {
  enum class Kind { Access, Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> paths;  // absolute, as the file system names them
};

class InotifyWatcher : public std::enable_shared_from_this<InotifyWatcher> {
 public:
  // Called on the loop's strand for every event.
  using Handler = std::function<void(const WatchEvent&)>;

  static std::expected<std::shared_ptr<InotifyWatcher>, std::string> create(Handler handler);
  ~InotifyWatcher();

  std::expected<void, std::string> watch(const std::filesystem::path& path, bool recursive);
  void unwatch(const std::filesystem::path& path);

  // Reads and dispatches events until cancelled or the descriptor fails.
  static boost::asio::awaitable<void> run(std::shared_ptr<InotifyWatcher> self);

 private:
  InotifyWatcher(int fd, Handler handler) : fd_(fd), handler_(std::move(handler)) {}
  std::expected<int, std::string> add_one(const std::string& path, bool recursive);
  // Watches the folders below `dir`; reports files found in them as created
  // when `report` is set.
  void add_below(const std::string& dir, bool report, std::vector<std::string>& found);
  void dispatch(const char* data, std::size_t size);

  int fd_;
  Handler handler_;
  std::mutex mutex_;
  struct Watch {
    std::string path;
    bool recursive = false;
  };
  std::map<int, Watch> by_wd_;
  std::map<std::string, int> by_path_;
};

}  // namespace mirbex::file::detail
