#pragma once
// Watches that publish change events: file watches (one path, not its
// entries: "fileWatch.fileChanged") over one shared watcher, and office
// watches (a whole workspace, recursively: "workspaceOfficeWatch.fileAdded"
// for a new docx, xlsx or pptx) with a watcher each. At most one event per
// path is published in the 200 ms after one was.
//
// A watch belongs to the users who started it: its events carry each owner's
// id (one event per owner), so that in normal mode they reach that user's
// clients only, and a stop ends the caller's own watch and no one else's (the
// watcher itself goes with its last owner).
//
// An office watch holds at most OfficeWatchCaps::per_watch inotify watches
// (one per folder, nearest folders first; a deeper tree is watched only that
// far), and all office watches together at most OfficeWatchCaps::total; a
// start that finds none left is refused with "too many folders are watched".
//
// Each watcher's loop runs as
// a task spawned through the service's spawner (the file module's task
// group, whose stop ends them); nothing is kept on disk. A loop holds its
// watcher and only a weak reference to the service, so the service may go
// first; once the loops have ended, dropping the service touches no
// executor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "mirbex/common/async/task.hpp"
#include "mirbex/file/error.hpp"

namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::file {

namespace detail {
class InotifyWatcher;
}

// `owner`: the id of the user who asks.
class IFileWatchService {
 public:
  virtual ~IFileWatchService() = default;
  virtual boost::asio::awaitable<FileResult<void>> start_watch(std::string owner, std::string path) = 0;
  virtual boost::asio::awaitable<FileResult<void>> stop_watch(std::string owner, std::string path) = 0;
  virtual boost::asio::awaitable<FileResult<void>> stop_all_watches(std::string owner) = 0;
  virtual boost::asio::awaitable<FileResult<void>> start_office_watch(std::string owner,
                                                                      std::string workspace) = 0;
  virtual boost::asio::awaitable<FileResult<void>> stop_office_watch(std::string owner,
                                                                     std::string workspace) = 0;
};

// The inotify watches office watches may hold: each, and all together.
struct OfficeWatchCaps {
  std::size_t per_watch = 8192;
  std::size_t total = 16384;
};

// When events were last published, per debounce key.
class LastEmitted {
 public:
  static constexpr std::chrono::milliseconds kWindow{200};
  // True (and the time recorded) when an event under `key` may go out now.
  bool should_emit(const std::string& key);
  void erase(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

class FileWatchService final : public IFileWatchService {
 public:
  // Starts a background task: (task, name) -> its handle.
  using Spawner = std::function<common::async::TaskHandle(boost::asio::awaitable<void>, std::string)>;

  static FileResult<std::shared_ptr<FileWatchService>> create(
      std::shared_ptr<realtime::EventBroadcaster> broadcaster, Spawner spawn, OfficeWatchCaps caps = {});
  ~FileWatchService() override;

  boost::asio::awaitable<FileResult<void>> start_watch(std::string owner, std::string path) override;
  boost::asio::awaitable<FileResult<void>> stop_watch(std::string owner, std::string path) override;
  boost::asio::awaitable<FileResult<void>> stop_all_watches(std::string owner) override;
  boost::asio::awaitable<FileResult<void>> start_office_watch(std::string owner,
                                                              std::string workspace) override;
  boost::asio::awaitable<FileResult<void>> stop_office_watch(std::string owner,
                                                             std::string workspace) override;

  // The inotify watches all office watches hold now.
  std::size_t office_folders_watched() const;

 private:
  struct Shared;
  struct Office;
  explicit FileWatchService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirbex::file
