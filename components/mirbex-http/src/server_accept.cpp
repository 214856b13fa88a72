// Accepting connections: each starts on a worker of its own; at the
// connection cap the one waiting longest for its peer (a request head or
// the rest of a body) is closed to admit the new one, and when descriptors run out a spare one takes the
// waiting connection off the listen queue (answered once where none could
// make room).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <limits>

#include "connection_limits.hpp"
#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "server_parts.hpp"

namespace mirbex::http::detail {

namespace {

constexpr std::chrono::seconds kAcceptLogPeriod{10};
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Starts serving an accepted connection on its own worker. Everything the
// connection allocates comes from that worker's heap rather than the accept
// loop's, where the long-lived socket bookkeeping of the I/O layer is kept:
// mixed with it, a crowd's freed memory would stay pinned in the process.
//
// The connection waits for its first request from its accept on: a worker
// slow to start it does not make it look younger than connections accepted
// after it when one must be closed to make room.
void start_connection(const StatePtr& state, Socket socket, bool answer_once = false) {
  const std::int64_t accepted = ticks(Clock::now());
  {
    std::lock_guard lock(state->mutex);
    state->starting.push_back(accepted);  // the accept loop's clock only moves on
  }
  const Executor executor = socket.get_executor();
  asio::post(executor, [state, accepted, answer_once, socket = std::move(socket)]() mutable {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const Executor executor = socket.get_executor();
    // (Taken non-blocking: a write takes what the socket's buffer takes at
    // once, write_paced.)
    socket.non_blocking(true, ec);
    auto conn = std::make_shared<Conn>(executor, state->recheck, state->options.min_transfer_rate);
    conn->answer_once = answer_once;
    conn->waiting_since.store(accepted);
    {
      std::lock_guard lock(state->mutex);
      state->conns.insert(conn);
      state->starting.erase(std::find(state->starting.begin(), state->starting.end(), accepted));
    }
    asio::co_spawn(executor, run_connection(state, conn, std::move(socket)),
                   asio::bind_cancellation_slot(conn->signal.slot(), [state, conn](std::exception_ptr error) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         logger()->debug("connection ended with error={}", e.what());
                       } catch (...) {
                       }
                     }
                     state->remove(conn);
                     state->trim.note_release();
                   }));
    // Started (up to its first read): an accept loop waiting for room may now
    // pick this one.
    if (state->room_wanted.load()) state->slots.notify_all();
  });
}

// Closes the connection that has waited longest for its peer (lingering after
// its reply to drop a body nobody reads, before all others; idle since its
// last reply, still sending its head, stalled or trickling in its body or
// waiting for memory for it), unless closes already under way free enough slots:
// `wanted` slots must come free. With `may_wait`, when the one waiting
// longest is still on its way to its worker, nothing is closed yet: it is
// picked once it has started there, which moves `slots` on. False when no
// connection waits for its peer.
//
// With a `cap`, `wanted` is what the open connections are over it by (one
// more, for the new connection), counted under the same lock as the search:
// a connection that ended since the caller last counted is not replaced by
// another one closed in its stead.
bool close_longest_waiting(const StatePtr& state, std::size_t wanted, bool may_wait = false,
                           std::size_t cap = 0) {
  std::shared_ptr<Conn> oldest;
  std::int64_t oldest_since = std::numeric_limits<std::int64_t>::max();
  {
    std::lock_guard lock(state->mutex);
    if (cap != 0) {
      const std::size_t open = state->conns.size() + state->starting.size();
      if (open < cap) return true;
      wanted = open - cap + 1;
    }
    std::size_t under_way = 0;
    for (const auto& conn : state->conns) {
      if (conn->evicting.load()) {
        ++under_way;
        continue;
      }
      const auto since = conn->waiting_since.load();
      if (since != kNotWaiting && since < oldest_since) {
        oldest_since = since;
        oldest = conn;
      }
    }
    if (under_way >= wanted) return true;
    if (may_wait && !state->starting.empty() && state->starting.front() < oldest_since) return true;
    if (!oldest) return false;
    oldest->evicting.store(true);
  }
  asio::post(oldest->executor, [state, oldest, oldest_since] {
    // On the connection's own worker: it is suspended in a read or a wait
    // for memory, so a head, a read of its body or a wait that completed
    // meanwhile has moved `waiting_since` on.
    if (oldest->waiting_since.load(std::memory_order_relaxed) == oldest_since) {
      const char* phase = oldest->phase == Conn::Phase::Idle     ? "idle"
                          : oldest->phase == Conn::Phase::Head   ? "head"
                          : oldest->phase == Conn::Phase::Linger ? "lingering"
                                                                 : "body";
      logger()->debug("closing the connection waiting longest for its peer to admit a new one phase={}",
                      phase);
      // A body waiting for memory is in no read: its wait is cancelled.
      if (oldest->phase == Conn::Phase::Body) oldest->signal.emit(asio::cancellation_type::terminal);
      close_socket(*oldest);  // its read fails and the connection ends
      return;
    }
    // Its peer spoke in the meantime: it stays, another one is picked.
    oldest->evicting.store(false);
    state->slots.notify_all();
  });
  return true;
}

// Waits until the server may take one more connection: at the cap, the
// connection waiting longest for its peer is closed; with none
// waiting, it waits for one to end. False when the server stops meanwhile.
asio::awaitable<bool> make_room(StatePtr state) {
  struct Wanted {
    std::atomic<bool>& flag;
    ~Wanted() { flag.store(false); }
  } wanted{state->room_wanted};
  for (;;) {
    const auto seen = state->slots.epoch();
    if (state->draining.load()) co_return false;
    const std::size_t count = state->count();
    if (count < state->connection_limit) co_return true;
    state->room_wanted.store(true);
    close_longest_waiting(state, 0, true, state->connection_limit);
    co_await state->slots.wait(seen);
  }
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Whether a connection waits on the listen queue. Linux's accept takes a
// descriptor before it looks at the queue, so at the limit it fails with
// nobody waiting as well; asking the socket needs no descriptor.
bool connection_waits(Server::State& state) {
  pollfd listener{state.acceptor->native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0;
}

// Takes the spare descriptor again when it is not held. False only when no
// descriptor is left for it (a spare that cannot be had for another reason
// is no descriptor taken from it).
bool open_spare(Server::State& state) {
  if (state.spare_fd >= 0) return true;
  state.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return state.spare_fd >= 0 || (errno != EMFILE && errno != ENFILE);
}

// With no descriptor left, the spare one is given up to take the waiting
// connection off the listen queue, so that `/health` and a login are still
// answered and the queue never stalls.
std::optional<Socket> accept_with_spare(const StatePtr& state, const Executor& target) {
  if (state->spare_fd < 0) return std::nullopt;
  ::close(state->spare_fd);
  state->spare_fd = -1;
  error_code ec;
  state->acceptor->non_blocking(true, ec);
  Socket socket = state->acceptor->accept(target, ec);
  if (ec) return std::nullopt;
  return socket;
}

// A connection that left the server without its spare descriptor (taken with
// it, or given the one freed as the spare was about to be taken again) takes
// the place of the connection waiting longest for its peer, once that one
// has gone and its descriptor is the spare. When none waits (every
// descriptor held by WebSockets, requests in progress, files), it is answered
// once and closed, and the spare is taken again then. True when it may stay;
// empty when the server stops meanwhile.
asio::awaitable<std::optional<bool>> room_beside_spare(StatePtr state) {
  for (;;) {
    const auto seen = state->slots.epoch();
    if (state->draining.load()) co_return std::nullopt;
    if (open_spare(*state)) co_return true;
    if (!close_longest_waiting(state, 1)) co_return false;
    // The one picked ends, or turns it down as its head came meanwhile.
    co_await state->slots.wait(seen);
  }
}

}  // namespace

asio::awaitable<void> accept_loop(StatePtr state) {
  detail::RepeatLimiter failures(kAcceptLogPeriod);
  for (;;) {
    (void)open_spare(*state);  // once a descriptor is free again
    const Executor target = state->executors[state->next_worker++ % state->executors.size()];
    auto [ec, accepted] = co_await state->acceptor->async_accept(target, kTuple);
    if (state->draining.load() || !state->acceptor->is_open()) break;
    std::optional<Socket> socket;
    if (!ec) {
      socket.emplace(std::move(accepted));
      if (const auto skipped = failures.due(Clock::now())) {
        logger()->warn("accept failures since the last report count={}", skipped);
      }
    } else {
      if (ec == asio::error::operation_aborted) break;
      std::size_t skipped = 0;
      if (failures.allow(Clock::now(), skipped)) {
        logger()->warn("accept failed error={} skipped={}", ec.message(), skipped);
      }
      if (out_of_descriptors(ec) && !connection_waits(*state)) {
        // Nobody to take in: nothing is closed to make room, and the loop
        // sleeps until a connection arrives.
        (void)co_await state->acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
        continue;
      }
      if (out_of_descriptors(ec)) socket = accept_with_spare(state, target);
      if (!socket) {
        // Nothing taken off the queue: retry once a connection ends, or soon.
        // One that still waits there takes the place of one waiting for its peer.
        if (out_of_descriptors(ec) && connection_waits(*state)) close_longest_waiting(state, 1);
        const auto seen = state->slots.epoch();
        common::async::Alarm pause(nullptr);
        pause.set(state->accept_executor, Clock::now() + kAcceptRetry);
        (void)co_await common::async::wait_either(state->slots, seen, pause.waits(), pause.seen());
        continue;
      }
    }
    bool answer_once = false;
    if (!open_spare(*state)) {
      const auto stays = co_await room_beside_spare(state);
      if (!stays) break;
      answer_once = !*stays;
    }
    // Below the cap the connection starts without a coroutine of its own.
    if (!answer_once && state->count() >= state->connection_limit && !co_await make_room(state)) break;
    start_connection(state, std::move(*socket), answer_once);
  }
  state->accept_stopped.set();
}

void close_acceptor(const StatePtr& state) {
  state->trim.stop();
  asio::post(state->accept_executor, [state] {
    error_code ec;
    state->acceptor->close(ec);
    state->trim.cancel_wait();
  });
  state->slots.notify_all();  // an accept loop waiting for room sees the server stop
}

// Closes idle and WebSocket connections (or all of them when `force`).
void close_connections(const StatePtr& state, bool force) {
  for (const auto& conn : state->snapshot()) {
    asio::post(conn->executor, [conn, force] {
      if (conn->phase == Conn::Phase::Closed) return;
      if (force) conn->signal.emit(asio::cancellation_type::terminal);
      const bool in_flight = conn->phase == Conn::Phase::Busy || conn->phase == Conn::Phase::Body;
      if (force || !in_flight) close_socket(*conn);
    });
  }
}
}  // namespace mirbex::http::detail
