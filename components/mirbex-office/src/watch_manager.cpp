#include "mirbex/office/watch_manager.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/office/preview_document.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace fs = std::filesystem;
using api_types::office::PreviewState;
using asio::ip::tcp;

QuarnixWatchManager::QuarnixWatchManager(std::shared_ptr<ProcessSpawner> spawner,
                                         std::shared_ptr<realtime::EventBroadcaster> broadcaster, Spawn spawn,
                                         ReadinessWait readiness, std::chrono::milliseconds stop_delay,
                                         std::chrono::milliseconds tool_check_interval)
    : spawner_(std::move(spawner)),
      broadcaster_(std::move(broadcaster)),
      spawn_(std::move(spawn)),
      readiness_(readiness),
      stop_delay_(stop_delay),
      tool_check_interval_(tool_check_interval) {}

QuarnixWatchManager::~QuarnixWatchManager() { shutdown(); }

std::string QuarnixWatchManager::session_key(std::string_view resolved_path, DocType kind) {
  return fmt::format("{}:{}", doc_type_text(kind), resolved_path);
}

std::string QuarnixWatchManager::resolve_path(std::string_view path) {
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::string(path);
  return file::path_text(canonical);
}

bool QuarnixWatchManager::is_active_port(std::uint16_t port, DocType kind) const {
  bool found = false;
  sessions_.read_all([&](const auto& map) {
    if (found) return;
    for (const auto& [key, session] : map) {
      if (session.port == port && session.kind == kind) {
        found = true;
        return;
      }
    }
  });
  return found;
}

bool QuarnixWatchManager::is_active_watch_port(std::uint16_t port) const {
  bool found = false;
  sessions_.read_all([&](const auto& map) {
    if (found) return;
    for (const auto& [key, session] : map) {
      if (session.port == port && session.kind != DocType::Ppt) {
        found = true;
        return;
      }
    }
  });
  return found;
}

void QuarnixWatchManager::broadcast_status(DocType kind, PreviewState state,
                                           std::optional<std::string> message) const {
  if (!broadcaster_) return;
  api_types::office::PreviewStatusEvent event{state, std::move(message)};
  api_types::WebSocketMessage out;
  out.name = fmt::format("{}.status", event_prefix(kind));
  out.data = common::record::write_json(event);
  broadcaster_->broadcast(std::move(out));
}

std::expected<std::uint16_t, OfficeError> choose_free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::unexpected(OfficeError::io(ec.message()));
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(OfficeError::io(ec.message()));
  return endpoint.port();
}

bool QuarnixWatchManager::remove_session(const std::string& key) {
  std::optional<WatchSession> removed = sessions_.write(key, [&](auto& map) -> std::optional<WatchSession> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    WatchSession session = std::move(it->second);
    map.erase(it);
    return session;
  });
  if (!removed) return false;
  if (removed->handle) removed->handle->kill();
  if (removed->document) removed->document->close();
  return true;
}

namespace {

// The sessions of one user: the owner's id before the session key (an id
// holds no newline).
std::string owned_key(std::string_view owner, std::string_view key) {
  return fmt::format("{}\n{}", owner, key);
}

// Whether the tool accepts a connection on 127.0.0.1:port within the
// attempts of `wait`. The port was free when it was chosen, but another
// program may have bound it since: a listener that is not the tool's own
// counts as not ready yet, and is never connected to.
asio::awaitable<bool> wait_ready(ProcessHandle& handle, std::uint16_t port, ReadinessWait wait) {
  const auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto owned = [&handle, port] { return handle.owns_listener(port); };
  // The attempts are spread over a fixed span: on a busy machine each look
  // at the group's listeners can take longer than its pause, and the wait
  // still ends when the span is over instead of after every attempt.
  const auto give_up = std::chrono::steady_clock::now() + wait.attempts * wait.pause;
  bool ready = false;
  common::async::Backoff pauses({.first = wait.pause, .factor = 1.0, .cap = wait.pause});
  const auto clock = common::async::steady_clock_source();
  for (unsigned attempt = 0; attempt < wait.attempts && !ready; ++attempt) {
    if (attempt > 0 && std::chrono::steady_clock::now() >= give_up) break;
    bool own = false;
    own = co_await common::async::run_blocking(owned);
    if (own) {
      tcp::socket socket(executor);
      auto connecting = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(connecting);
      if (!ec) {
        ready = true;
        break;
      }
    }
    co_await clock->sleep(pauses.next());
  }
  co_return ready;
}

asio::awaitable<void> run_tool_check(std::shared_ptr<ProcessSpawner> spawner, DocType kind) {
  std::expected<void, OfficeError> checked;
  checked = co_await spawner->check_update(kind);
  if (!checked) watch_logger()->warn("quarnix version check failed: {}", checked.error().text());
}

}  // namespace

asio::awaitable<std::expected<std::uint16_t, OfficeError>> QuarnixWatchManager::start(
    std::string path, DocType kind, std::string owner, std::shared_ptr<PreviewDocument> document) {
  std::string resolved = resolve_path(path);
  std::string key = owned_key(owner, session_key(resolved, kind));
  // Starts of one document and kind take turns: the later one finds the
  // earlier one's session and reuses it.
  auto turn = co_await starts_.lock(key);
  std::optional<std::uint16_t> running;
  bool dead = false;
  sessions_.read(key, [&](const auto& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second.handle && it->second.handle->is_alive()) {
      running = it->second.port;
    } else {
      dead = true;
    }
  });
  std::expected<std::uint16_t, OfficeError> result = std::unexpected(OfficeError::quarnix_not_found());
  if (running) {
    // The running preview reads what it was handed at its own start.
    if (document) document->close();
    result = *running;
  } else {
    if (dead) remove_session(key);
    result = co_await start_new(std::move(resolved), std::move(key), kind, std::move(document));
  }
  co_return result;
}

asio::awaitable<std::expected<std::uint16_t, OfficeError>> QuarnixWatchManager::start_new(
    std::string resolved, std::string key, DocType kind, std::shared_ptr<PreviewDocument> document) {
  const std::string given = document ? document->tool_path().string() : resolved;
  broadcast_status(kind, PreviewState::Starting);
  std::expected<std::uint16_t, OfficeError> result = std::unexpected(OfficeError::quarnix_not_found());
  std::expected<std::unique_ptr<ProcessHandle>, OfficeError> spawned =
      std::unexpected(OfficeError::quarnix_not_found());
  const auto port = choose_free_port();
  if (!port) {
    spawned = std::unexpected(port.error());
  } else {
    spawned = co_await spawner_->spawn_quarnix(given, *port, kind);
    if (!spawned && spawned.error().kind == OfficeError::Kind::QuarnixNotFound) {
      broadcast_status(kind, PreviewState::Installing);
      std::expected<void, OfficeError> installed;
      installed = co_await spawner_->install_quarnix();
      if (!installed) {
        spawned = std::unexpected(installed.error());
      } else {
        spawned = co_await spawner_->spawn_quarnix(given, *port, kind);
      }
    }
  }
  if (spawned) {
    bool ready = false;
    ready = co_await wait_ready(**spawned, *port, readiness_);
    if (!ready) {
      (*spawned)->kill();
      spawned = std::unexpected(OfficeError::port_timeout(resolved));
    }
  }
  if (!spawned) {
    if (document) document->close();
    broadcast_status(kind, PreviewState::Error, spawned.error().public_preview_message());
    result = std::unexpected(spawned.error());
  } else {
    std::unique_ptr<ProcessHandle> replaced;
    std::shared_ptr<PreviewDocument> replaced_document;
    sessions_.write(key, [&](auto& map) {
      auto& slot = map[key];
      replaced = std::move(slot.handle);
      replaced_document = std::move(slot.document);
      slot = WatchSession{resolved, std::move(*spawned), *port, kind, document};
    });
    if (replaced) replaced->kill();
    if (replaced_document) replaced_document->close();
    // Followed until the session ends (without a place for background
    // work, the tool keeps what it was handed).
    if (document && spawn_) spawn_(PreviewDocument::follow(document), "office-preview-follow");
    broadcast_status(kind, PreviewState::Ready);
    if (kind == DocType::Ppt) co_await maybe_check_update(kind);
    result = *port;
  }
  co_return result;
}

asio::awaitable<void> QuarnixWatchManager::stop(std::string path, DocType kind, std::string owner) {
  std::string key = owned_key(owner, session_key(resolve_path(path), kind));
  asio::steady_timer delay(co_await asio::this_coro::executor, stop_delay_);
  co_await delay.async_wait(asio::use_awaitable);
  // After a start of the same preview that is under way.
  auto turn = co_await starts_.lock(key);
  remove_session(key);
}

asio::awaitable<void> QuarnixWatchManager::maybe_check_update(DocType kind) {
  auto guard = co_await check_lock_.lock();
  const auto now = std::chrono::steady_clock::now();
  if (last_check_ && now - *last_check_ < tool_check_interval_) co_return;
  last_check_ = now;
  guard.release();
  if (spawn_) spawn_(run_tool_check(spawner_, kind), "quarnix-version-check");
}

void QuarnixWatchManager::shutdown() {
  std::vector<std::unique_ptr<ProcessHandle>> handles;
  std::vector<std::shared_ptr<PreviewDocument>> documents;
  sessions_.write_all([&](auto& map) {
    for (auto& [key, session] : map) {
      handles.push_back(std::move(session.handle));
      documents.push_back(std::move(session.document));
    }
    map.clear();
  });
  for (auto& handle : handles) {
    if (handle) handle->kill();
  }
  for (auto& document : documents) {
    if (document) document->close();
  }
}

}  // namespace mirbex::office
