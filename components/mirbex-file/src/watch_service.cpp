/*
 * Turns inotify events into websocket messages for the users who asked for them. Single paths
 * share one watcher, while each office workspace gets a watcher and loop of its own; both kinds
 * keep a set of owners by canonical path, and the kernel watch goes when the last owner leaves. An
 * event runs from a watcher's callback through the owner lookup and the LastEmitted window to one
 * broadcast for each owner. Requests do their work on the blocking pool, so the state they share
 * with the callbacks sits behind mutexes in Shared.
 */
#include "mirbex/file/watch_service.hpp"

#include <fmt/core.h>

#include "blocking.hpp"
#include "inotify_watcher.hpp"
#include "log.hpp"
#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::InotifyWatcher;
using detail::on_blocking_pool;
using detail::WatchBudget;
using detail::WatchEvent;
using Owners = std::unordered_set<std::string>;

bool LastEmitted::should_emit(const std::string& key) {
  // Read before the lock is taken, so a thread that had to wait may find a later instant already
  // recorded by another.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (const auto it = last_.find(key); it != last_.end()) {
    // A recorded instant later than now counts as no time at all.
    const auto elapsed = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
    if (elapsed < kWindow) return false;
  }
  // Only an event that is let through moves the instant. A path that changes without pause
  // therefore still emits once per window instead of being held back for good. Test and update
  // share one lock, so two threads cannot both pass for the same change.
  last_.insert_or_assign(key, now);
  return true;
}

// Called when a path's last watcher leaves, so that a new watch on it reports its first change at
// once, even within the old window.
void LastEmitted::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  last_.erase(key);
}

// One workspace's watch, shared by its owners: a second start adds an owner here instead of a
// second watcher.
struct FileWatchService::Office {
  std::shared_ptr<InotifyWatcher> watcher;
  common::async::TaskHandle loop;
  Owners owners;
};

// Held by the service through a shared_ptr and by the callbacks through weak ones. Where
// watcher_mutex and watched_mutex are both held, watcher_mutex is taken first; nesting them the
// other way round could deadlock.
struct FileWatchService::Shared {
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  Spawner spawn;
  OfficeWatchCaps caps;
  // Handed to each office watcher, so that caps.total bounds them together while caps.per_watch
  // bounds each alone.
  std::shared_ptr<WatchBudget> office_budget;
  LastEmitted last_emitted;
  std::mutex watcher_mutex;                 // watch and unwatch calls on the shared watcher
  std::shared_ptr<InotifyWatcher> watcher;  // none when it could not be made
  std::string unwatched;                    // why not
  common::async::TaskHandle watcher_loop;
  std::mutex watched_mutex;
  std::unordered_map<std::string, Owners> watched;  // by key, the users who watch it
  mutable std::mutex office_mutex;
  std::unordered_map<std::string, Office> office_watchers;

  // Returns a copy, so the lock is free again before anything is broadcast. An unknown key gives
  // an empty set, which the callbacks take as nobody to tell.
  Owners watchers_of(const std::string& key) {
    std::lock_guard lock(watched_mutex);
    const auto it = watched.find(key);
    return it == watched.end() ? Owners{} : it->second;
  }
  Owners office_owners(const std::string& key) {
    std::lock_guard lock(office_mutex);
    const auto it = office_watchers.find(key);
    return it == office_watchers.end() ? Owners{} : it->second.owners;
  }
  // One event for each owner, carrying the owner's id.
  void publish(std::string_view name, const Json& data, const Owners& owners) {
    if (!broadcaster) return;
    for (const auto& owner : owners) {
      auto message = api_types::WebSocketMessage::make(name, data);
      message.owner_id = owner;
      broadcaster->broadcast(std::move(message));
    }
  }
};

namespace {

const char* event_type(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::Create:
      return "create";
    case WatchEvent::Kind::Remove:
      return "remove";
    // Access events also fall here, but the callback that uses this drops them first.
    default:
      return "change";
  }
}

bool is_office_document(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: "/w/Report.DOCX" passes as "docx", while
  // "/w/.docx" and "/w/a.docx.tmp" do not.
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = common::text::ascii_lower(name.substr(dot + 1));
  return ext == "docx" || ext == "xlsx" || ext == "pptx";
}

// A path that no longer resolves is matched as given, so the watch on a file since deleted can
// still be stopped by its canonical path.
std::string key_of(const std::string& given) {
  auto canonical = try_canonical(fs::path(given));
  return canonical ? path_text(*canonical) : common::text::utf8_lossy(given);
}

}  // namespace

FileResult<std::shared_ptr<FileWatchService>> FileWatchService::create(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, Spawner spawn, OfficeWatchCaps caps) {
  auto shared = std::make_shared<Shared>();
  shared->broadcaster = std::move(broadcaster);
  shared->spawn = std::move(spawn);
  shared->caps = caps;
  shared->office_budget = std::make_shared<WatchBudget>(caps.total);
  // Shared owns the watcher, which keeps this callback. A strong pointer in it would close a cycle
  // and neither would be freed.
  std::weak_ptr<Shared> weak = shared;
  auto watcher = InotifyWatcher::create([weak](const WatchEvent& event) {
    auto state = weak.lock();
    if (!state || event.kind == WatchEvent::Kind::Access) return;
    for (const auto& path : event.paths) {
      const std::string text = common::text::utf8_lossy(path);
      // Only a path that is itself a key has owners. They are looked up before should_emit, so an
      // event nobody asked for records no instant.
      const Owners owners = state->watchers_of(text);
      if (owners.empty() || !state->last_emitted.should_emit(text)) continue;
      Json data = Json::object();
      data["file_path"] = text;
      data["event_type"] = event_type(event.kind);
      state->publish("fileWatch.fileChanged", data, owners);
    }
  });
  if (!watcher) {
    // The server starts without it (the data folder's guard lists instead):
    // a watch asked for is refused, naming why.
    service_logger()->warn("file changes cannot be watched reason={}", watcher.error());
    shared->unwatched = watcher.error();
    return std::shared_ptr<FileWatchService>(new FileWatchService(std::move(shared)));
  }
  shared->watcher = *watcher;
  shared->watcher_loop = shared->spawn(InotifyWatcher::run(*watcher), "file-watch");
  return std::shared_ptr<FileWatchService>(new FileWatchService(std::move(shared)));
}

FileWatchService::~FileWatchService() {
  // Loops that ended (the module's group stopped them) are left alone: their
  // executor may be gone by now.
  const auto end = [](const common::async::TaskHandle& loop) {
    if (!loop.done()) loop.cancel();
  };
  end(shared_->watcher_loop);
  std::lock_guard lock(shared_->office_mutex);
  for (auto& [key, office] : shared_->office_watchers) end(office.loop);
}

std::size_t FileWatchService::office_folders_watched() const {
  std::lock_guard lock(shared_->office_mutex);
  std::size_t count = 0;
  // Adds up the watchers' own counts: two workspaces counting 10 and 5 give 15, not 2.
  for (const auto& [key, office] : shared_->office_watchers) count += office.watcher->watch_count();
  return count;
}

asio::awaitable<FileResult<void>> FileWatchService::start_watch(std::string owner, std::string path) {
  // The lambda borrows the parameters from the coroutine's frame, so it must not outlive the await
  // below.
  auto body = [&]() -> FileResult<void> {
    std::error_code ec;
    const auto canonical = fs::canonical(fs::path(path), ec);
    // System calls stop at the first NUL, so a path holding one could resolve to its shorter front
    // part. It is refused even though ec is clear, hence the "invalid path" text.
    if (ec || path.find('\0') != std::string::npos)
      return std::unexpected(
          FileError::not_found(fmt::format("cannot resolve path {}: {}", common::text::quoted_start(path),
                                           ec ? os_error_text(ec) : "invalid path")));
    const std::string key = path_text(canonical);
    {
      // A path already watched only gains an owner, without waiting for watcher_mutex. The inner
      // scope lets this lock go before that mutex is taken, which keeps the lock order.
      std::lock_guard watched(shared_->watched_mutex);
      if (const auto it = shared_->watched.find(key); it != shared_->watched.end()) {
        it->second.insert(owner);
        return {};
      }
    }
    std::lock_guard lock(shared_->watcher_mutex);
    if (!shared_->watcher)
      return std::unexpected(
          FileError::unavailable(fmt::format("failed to watch {}: {}", path, shared_->unwatched)));
    if (auto added = shared_->watcher->watch(canonical, false); !added)
      return std::unexpected(FileError::internal(fmt::format("failed to watch {}: {}", path, added.error())));
    std::lock_guard watched(shared_->watched_mutex);
    // Recorded only once the watch stands, so a failed one leaves no key that the shortcut above
    // would take for live. Another start may have added the key meanwhile; inserting keeps its
    // owner.
    shared_->watched[key].insert(owner);
    return {};
  };
  co_return co_await on_blocking_pool(body, "start watch");
}

asio::awaitable<FileResult<void>> FileWatchService::stop_watch(std::string owner, std::string path) {
  auto body = [&]() -> FileResult<void> {
    const std::string key = key_of(path);
    // Held from the removal of the key until unwatch, so a start_watch for the same path cannot
    // add its watch in between and lose it again.
    std::lock_guard lock(shared_->watcher_mutex);
    {
      std::lock_guard watched(shared_->watched_mutex);
      const auto it = shared_->watched.find(key);
      // The owner is removed within the condition, before the emptiness test. With owners A and B,
      // stopping A leaves B and returns here; stopping B empties the set and goes on to unwatch.
      // Stopping what was never watched succeeds and changes nothing.
      if (it == shared_->watched.end() || it->second.erase(owner) == 0 || !it->second.empty()) return {};
      shared_->watched.erase(it);
    }
    if (shared_->watcher) shared_->watcher->unwatch(fs::path(key));
    shared_->last_emitted.erase(key);
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop watch");
}

// Ends the owner's single-path watches; office watches are left as they are.
asio::awaitable<FileResult<void>> FileWatchService::stop_all_watches(std::string owner) {
  auto body = [&]() -> FileResult<void> {
    std::lock_guard lock(shared_->watcher_mutex);
    std::vector<std::string> unwatched;
    {
      std::lock_guard watched(shared_->watched_mutex);
      for (auto it = shared_->watched.begin(); it != shared_->watched.end();) {
        if (it->second.erase(owner) > 0 && it->second.empty()) {
          // Collected first and unwatched after the inner lock is gone, since event callbacks need
          // watched_mutex to find owners.
          unwatched.push_back(it->first);
          it = shared_->watched.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& key : unwatched) {
      if (shared_->watcher) shared_->watcher->unwatch(fs::path(key));
      shared_->last_emitted.erase(key);
    }
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop all watches");
}

asio::awaitable<FileResult<void>> FileWatchService::start_office_watch(std::string owner,
                                                                       std::string workspace) {
  auto body = [&]() -> FileResult<void> {
    std::error_code ec;
    const auto canonical = fs::canonical(fs::path(workspace), ec);
    if (ec || workspace.find('\0') != std::string::npos)
      return std::unexpected(FileError::not_found(fmt::format("cannot resolve workspace {}: {}",
                                                              common::text::quoted_start(workspace),
                                                              ec ? os_error_text(ec) : "invalid path")));
    const std::string key = path_text(canonical);
    {
      std::lock_guard lock(shared_->office_mutex);
      if (const auto it = shared_->office_watchers.find(key); it != shared_->office_watchers.end()) {
        it->second.owners.insert(owner);
        return {};
      }
    }
    std::weak_ptr<Shared> weak = shared_;
    auto watcher = InotifyWatcher::create(
        [weak, key](const WatchEvent& event) {
          auto state = weak.lock();
          if (!state || event.kind != WatchEvent::Kind::Create) return;
          for (const auto& path : event.paths) {
            if (!is_office_document(path)) continue;
            const std::string text = common::text::utf8_lossy(path);
            const Owners owners = state->office_owners(key);
            // The prefix gives office events a window of their own, so a change reported for the
            // same path by the shared watcher does not swallow its fileAdded event.
            if (owners.empty() || !state->last_emitted.should_emit("office:" + text)) continue;
            Json data = Json::object();
            data["file_path"] = text;
            data["workspace"] = key;
            state->publish("workspaceOfficeWatch.fileAdded", data, owners);
          }
        },
        detail::WatchLimits{shared_->caps.per_watch, shared_->office_budget});
    if (!watcher)
      return std::unexpected(
          FileError::unavailable(fmt::format("failed to create office watcher: {}", watcher.error())));
    // Set up without office_mutex, so calls and events for other workspaces need not wait. That is
    // why the key is looked up again below.
    if (auto added = (*watcher)->watch(canonical, true); !added) {
      // Reaching the limit is answered as a bad request that names the total; other failures count
      // as internal.
      if (added.error() == InotifyWatcher::kLimitText)
        return std::unexpected(
            FileError::bad_request(fmt::format("failed to watch workspace {}: {} (at most {} in all)",
                                               workspace, InotifyWatcher::kLimitText, shared_->caps.total)));
      return std::unexpected(
          FileError::internal(fmt::format("failed to watch workspace {}: {}", workspace, added.error())));
    }
    std::lock_guard lock(shared_->office_mutex);
    if (const auto it = shared_->office_watchers.find(key); it != shared_->office_watchers.end()) {
      // Another start of the same workspace got there first: its watch is
      // shared, this one is dropped before its loop ever ran.
      it->second.owners.insert(owner);
      return {};
    }
    // The loop is started under office_mutex, so an event it delivers before the entry is stored
    // waits in office_owners and then finds the owner.
    Office office{*watcher, shared_->spawn(InotifyWatcher::run(*watcher), "office-watch"), Owners{owner}};
    shared_->office_watchers.emplace(key, std::move(office));
    return {};
  };
  co_return co_await on_blocking_pool(body, "start office watch");
}

asio::awaitable<FileResult<void>> FileWatchService::stop_office_watch(std::string owner,
                                                                      std::string workspace) {
  auto body = [&]() -> FileResult<void> {
    const std::string key = key_of(workspace);
    std::lock_guard lock(shared_->office_mutex);
    const auto it = shared_->office_watchers.find(key);
    if (it == shared_->office_watchers.end() || it->second.owners.erase(owner) == 0 ||
        !it->second.owners.empty())
      return {};
    it->second.loop.cancel();
    // Asked for outright because the loop was handed the watcher too, so erasing the entry need
    // not free it at once.
    it->second.watcher->unwatch_all();
    shared_->office_watchers.erase(it);
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop office watch");
}

}  // namespace mirbex::file
