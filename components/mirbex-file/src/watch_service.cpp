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
using detail::WatchEvent;

bool LastEmitted::should_emit(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (const auto it = last_.find(key); it != last_.end()) {
    // A recorded instant later than now counts as no time at all.
    const auto elapsed = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
    if (elapsed < kWindow) return false;
  }
  last_.insert_or_assign(key, now);
  return true;
}

void LastEmitted::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  last_.erase(key);
}

void LastEmitted::erase_file_keys() {
  std::lock_guard lock(mutex_);
  std::erase_if(last_, [](const auto& entry) { return !entry.first.starts_with("office:"); });
}

struct FileWatchService::Office {
  std::shared_ptr<InotifyWatcher> watcher;
  common::async::TaskHandle loop;
};

struct FileWatchService::Shared {
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  Spawner spawn;
  LastEmitted last_emitted;
  std::mutex watcher_mutex;  // watch and unwatch calls on the shared watcher
  std::shared_ptr<InotifyWatcher> watcher;
  common::async::TaskHandle watcher_loop;
  std::mutex watched_mutex;
  std::unordered_set<std::string> watched;
  std::mutex office_mutex;
  std::unordered_map<std::string, Office> office_watchers;

  bool is_watched(const std::string& key) {
    std::lock_guard lock(watched_mutex);
    return watched.contains(key);
  }
  void publish(std::string_view name, Json data) {
    if (broadcaster) broadcaster->broadcast(api_types::WebSocketMessage::make(name, std::move(data)));
  }
};

namespace {

const char* event_type(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::Create:
      return "create";
    case WatchEvent::Kind::Remove:
      return "remove";
    default:
      return "change";
  }
}

bool is_office_document(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = common::text::ascii_lower(name.substr(dot + 1));
  return ext == "docx" || ext == "xlsx" || ext == "pptx";
}

std::string key_of(const std::string& given) {
  auto canonical = try_canonical(fs::path(given));
  return canonical ? path_text(*canonical) : common::text::utf8_lossy(given);
}

}  // namespace

FileResult<std::shared_ptr<FileWatchService>> FileWatchService::create(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, Spawner spawn) {
  auto shared = std::make_shared<Shared>();
  shared->broadcaster = std::move(broadcaster);
  shared->spawn = std::move(spawn);
  std::weak_ptr<Shared> weak = shared;
  auto watcher = InotifyWatcher::create([weak](const WatchEvent& event) {
    auto state = weak.lock();
    if (!state || event.kind == WatchEvent::Kind::Access) return;
    for (const auto& path : event.paths) {
      const std::string text = common::text::utf8_lossy(path);
      if (!state->is_watched(text) || !state->last_emitted.should_emit(text)) continue;
      Json data = Json::object();
      data["file_path"] = text;
      data["event_type"] = event_type(event.kind);
      state->publish("fileWatch.fileChanged", std::move(data));
    }
  });
  if (!watcher)
    return std::unexpected(
        FileError::internal(fmt::format("failed to create file watcher: {}", watcher.error())));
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

asio::awaitable<FileResult<void>> FileWatchService::start_watch(std::string path) {
  auto body = [&]() -> FileResult<void> {
    std::error_code ec;
    const auto canonical = fs::canonical(fs::path(path), ec);
    if (ec || path.find('\0') != std::string::npos)
      return std::unexpected(FileError::not_found(
          fmt::format("cannot resolve path {}: {}", path, ec ? os_error_text(ec) : "invalid path")));
    const std::string key = path_text(canonical);
    if (shared_->is_watched(key)) return {};
    std::lock_guard lock(shared_->watcher_mutex);
    if (auto added = shared_->watcher->watch(canonical, false); !added)
      return std::unexpected(FileError::internal(fmt::format("failed to watch {}: {}", path, added.error())));
    std::lock_guard watched(shared_->watched_mutex);
    shared_->watched.insert(key);
    return {};
  };
  co_return co_await on_blocking_pool(body, "start watch");
}

asio::awaitable<FileResult<void>> FileWatchService::stop_watch(std::string path) {
  auto body = [&]() -> FileResult<void> {
    const std::string key = key_of(path);
    {
      std::lock_guard watched(shared_->watched_mutex);
      if (shared_->watched.erase(key) == 0) return {};
    }
    std::lock_guard lock(shared_->watcher_mutex);
    shared_->watcher->unwatch(fs::path(key));
    shared_->last_emitted.erase(key);
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop watch");
}

asio::awaitable<FileResult<void>> FileWatchService::stop_all_watches() {
  auto body = [&]() -> FileResult<void> {
    std::lock_guard lock(shared_->watcher_mutex);
    std::unordered_set<std::string> keys;
    {
      std::lock_guard watched(shared_->watched_mutex);
      keys.swap(shared_->watched);
    }
    for (const auto& key : keys) shared_->watcher->unwatch(fs::path(key));
    shared_->last_emitted.erase_file_keys();
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop all watches");
}

asio::awaitable<FileResult<void>> FileWatchService::start_office_watch(std::string workspace) {
  auto body = [&]() -> FileResult<void> {
    std::error_code ec;
    const auto canonical = fs::canonical(fs::path(workspace), ec);
    if (ec || workspace.find('\0') != std::string::npos)
      return std::unexpected(FileError::not_found(fmt::format("cannot resolve workspace {}: {}", workspace,
                                                              ec ? os_error_text(ec) : "invalid path")));
    const std::string key = path_text(canonical);
    {
      std::lock_guard lock(shared_->office_mutex);
      if (shared_->office_watchers.contains(key)) return {};
    }
    std::weak_ptr<Shared> weak = shared_;
    auto watcher = InotifyWatcher::create([weak, key](const WatchEvent& event) {
      auto state = weak.lock();
      if (!state || event.kind != WatchEvent::Kind::Create) return;
      for (const auto& path : event.paths) {
        if (!is_office_document(path)) continue;
        const std::string text = common::text::utf8_lossy(path);
        if (!state->last_emitted.should_emit("office:" + text)) continue;
        Json data = Json::object();
        data["file_path"] = text;
        data["workspace"] = key;
        state->publish("workspaceOfficeWatch.fileAdded", std::move(data));
      }
    });
    if (!watcher)
      return std::unexpected(
          FileError::internal(fmt::format("failed to create office watcher: {}", watcher.error())));
    if (auto added = (*watcher)->watch(canonical, true); !added)
      return std::unexpected(
          FileError::internal(fmt::format("failed to watch workspace {}: {}", workspace, added.error())));
    Office office{*watcher, shared_->spawn(InotifyWatcher::run(*watcher), "office-watch")};
    std::lock_guard lock(shared_->office_mutex);
    auto& slot = shared_->office_watchers[key];
    slot.loop.cancel();  // one inserted meanwhile under the same key ends here
    slot = std::move(office);
    return {};
  };
  co_return co_await on_blocking_pool(body, "start office watch");
}

asio::awaitable<FileResult<void>> FileWatchService::stop_office_watch(std::string workspace) {
  auto body = [&]() -> FileResult<void> {
    const std::string key = key_of(workspace);
    std::lock_guard lock(shared_->office_mutex);
    const auto it = shared_->office_watchers.find(key);
    if (it == shared_->office_watchers.end()) return {};
    it->second.loop.cancel();
    shared_->office_watchers.erase(it);
    return {};
  };
  co_return co_await on_blocking_pool(body, "stop office watch");
}

}  // namespace mirbex::file
