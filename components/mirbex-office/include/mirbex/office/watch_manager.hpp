#pragma once
// QuarnixWatchManager: the running document previews of the server, at most
// one watch process per document and kind, each on its own loopback port.
// One instance per server, shared by the start and stop routes and by the
// preview proxy (which asks it whether a port belongs to a running preview).
//
//   auto port = co_await manager->start("/home/u/report.docx", DocType::Word);
//   //  events: word-preview.status "starting", then "ready" (or "error")
//   co_await manager->stop("/home/u/report.docx", DocType::Word);
//
// A preview belongs to the user who started it: another user's start of the
// same document gets a preview of its own, and a stop ends the caller's own
// preview only. Starts of one document, kind and owner take turns (a keyed
// lock): a start that overlaps another waits for it and then reuses its
// preview, so both callers get the same live URL. Every session that leaves the map has its process
// group killed; shutdown() (and the destructor) kill every one left.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/office.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/sharded_map.hpp"
#include "mirbex/office/error.hpp"
#include "mirbex/office/spawner.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::office {

class PreviewDocument;

struct WatchSession {
  std::string file_path;
  std::unique_ptr<ProcessHandle> handle;
  std::uint16_t port = 0;
  DocType kind = DocType::Word;
  // What the tool reads, when it was handed one (mirbex/office/preview_document.hpp):
  // followed while the session lasts, closed when it ends.
  std::shared_ptr<PreviewDocument> document;
};

// The readiness wait: at most 150 connection attempts, 100 ms apart, and
// none after the 15 s they add up to.
struct ReadinessWait {
  unsigned attempts = 150;
  std::chrono::milliseconds pause{100};
};

class QuarnixWatchManager {
 public:
  // Starts a background task (the daily tool check) somewhere that owns it.
  using Spawn = std::function<void(boost::asio::awaitable<void>, std::string)>;

  QuarnixWatchManager(std::shared_ptr<ProcessSpawner> spawner,
                      std::shared_ptr<realtime::EventBroadcaster> broadcaster, Spawn spawn,
                      ReadinessWait readiness = {}, std::chrono::milliseconds stop_delay = kStopDelay,
                      std::chrono::milliseconds tool_check_interval = kToolCheckInterval);
  ~QuarnixWatchManager();
  QuarnixWatchManager(const QuarnixWatchManager&) = delete;
  QuarnixWatchManager& operator=(const QuarnixWatchManager&) = delete;

  static constexpr std::chrono::milliseconds kStopDelay{500};
  static constexpr std::chrono::hours kToolCheckInterval{24};

  // "{kind}:{resolved path}".
  static std::string session_key(std::string_view resolved_path, DocType kind);
  // The canonical path as text (invalid UTF-8 replaced), or `path` as given
  // when it cannot be resolved.
  static std::string resolve_path(std::string_view path);

  bool is_active_port(std::uint16_t port, DocType kind) const;
  // A running word or excel preview on `port`.
  bool is_active_watch_port(std::uint16_t port) const;

  void broadcast_status(DocType kind, api_types::office::PreviewState state,
                        std::optional<std::string> message = std::nullopt) const;

  // The preview's port: a running one of `owner` reused, else a new watch
  // process once it accepts connections. With a `document`, the tool is
  // given its name (not `path`, which keys the preview) and the document is
  // followed while the preview lasts; a start that makes no preview of it
  // closes it.
  boost::asio::awaitable<std::expected<std::uint16_t, OfficeError>> start(
      std::string path, DocType kind, std::string owner = {}, std::shared_ptr<PreviewDocument> document = {});
  // Waits the stop delay, then ends `owner`'s preview of the document and
  // kind (nothing when there is none).
  boost::asio::awaitable<void> stop(std::string path, DocType kind, std::string owner = {});
  // The throttled tool check: at most once per kToolCheckInterval, in the
  // background.
  boost::asio::awaitable<void> maybe_check_update(DocType kind);

  // Kills every session's process and empties the map.
  void shutdown();

 private:
  boost::asio::awaitable<std::expected<std::uint16_t, OfficeError>> start_new(
      std::string resolved, std::string key, DocType kind, std::shared_ptr<PreviewDocument> document);
  // Removes the key's session, killing its process; whether there was one.
  bool remove_session(const std::string& key);

  std::shared_ptr<ProcessSpawner> spawner_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  Spawn spawn_;
  ReadinessWait readiness_;
  std::chrono::milliseconds stop_delay_;
  std::chrono::milliseconds tool_check_interval_;
  common::ShardedMap<std::string, WatchSession> sessions_;
  common::async::KeyedMutex<std::string> starts_;
  common::async::Mutex check_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;  // under check_lock_
};

// A port that was free on 127.0.0.1 a moment ago.
std::expected<std::uint16_t, OfficeError> choose_free_port();

}  // namespace mirbex::office
