// Accepting connections: each starts on a worker of its own; at the
// connection cap the one waiting longest for its peer (a request head or
// the rest of a body) is closed to admit the new one, and when descriptors run out a spare one takes the
// waiting connection off the listen queue (answered once where none could
// make room).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <limits>

#include "connection_limits.hpp"
#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/private_files.hpp"
#include "server_parts.hpp"

namespace mirbex::http::detail {

// The records come in runs, side by side. The reactor keeps one small record
// for every descriptor it was given, in a pool that it never frees, and
// allocates it on the thread that gives it the descriptor: the worker, which
// makes its sockets itself. Made one at a time, each would land among the
// blocks of the connection it serves and, once a crowd of them has gone, pin
// a page of freed memory each (some 40 MB after 10,000 WebSockets). So when
// the pool would grow, a run of records is made at once: the reactor takes
// /dev/null, which it cannot watch, with a record but no watch, once for
// each, and gets them all back at once into its pool, where the next
// sockets find them.
void SocketRecords::before_open(const Executor& worker) {
  if (open_ >= made_) {
    constexpr std::size_t kFirstRun = 8;
    constexpr std::size_t kLongestRun = 256;
    const std::size_t run = std::clamp(made_, kFirstRun, kLongestRun);
    // (Without a descriptor to spare, the socket makes its own record.)
    if (common::UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)}) {
      std::vector<asio::posix::basic_stream_descriptor<Executor>> held;
      held.reserve(run);
      for (std::size_t i = 0; i < run; ++i) {
        error_code ec;
        held.emplace_back(worker).assign(null.get(), ec);
        if (ec) {
          held.pop_back();
          break;
        }
      }
      for (auto& descriptor : held) (void)descriptor.release();
      made_ += held.size();
    }
  }
  ++open_;
}

namespace {

constexpr std::chrono::seconds kAcceptLogPeriod{10};
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Starts serving an accepted connection on its own worker. Everything the
// connection allocates comes from that worker's heap rather than the accept
// loop's. The socket is made there too, from the bare descriptor: only the
// worker's own thread ever registers a descriptor with its reactor or runs
// its I/O, so that reactor takes no lock for its sockets.
//
// The connection waits for its first request from its accept on: a worker
// slow to start it does not make it look younger than connections accepted
// after it when one must be closed to make room.
void start_connection(const StatePtr& state, std::size_t index, tcp protocol, common::UniqueFd fd,
                      bool answer_once = false) {
  const Executor worker = state->executors[index];
  const std::int64_t accepted = ticks(Clock::now());
  {
    std::lock_guard lock(state->mutex);
    state->starting.push_back(accepted);  // the accept loop's clock only moves on
  }
  asio::post(worker, [state, index, worker, protocol, accepted, answer_once, fd = std::move(fd)]() mutable {
    SocketRecords& records = state->records[index];
    records.before_open(worker);
    Socket socket(worker);
    error_code ec;
    socket.assign(protocol, fd.get(), ec);
    if (ec) {
      // (The descriptor closes with `fd`.)
      logger()->warn("accepted connection dropped error={}", ec.message());
      records.closed();
      state->drop_starting(accepted);
      return;
    }
    (void)fd.release();
    socket.set_option(tcp::no_delay(true), ec);
    // (Taken non-blocking: a write takes what the socket's buffer takes at
    // once, write_paced.)
    socket.non_blocking(true, ec);
    auto conn = std::make_shared<Conn>(worker, state->recheck, state->options.min_transfer_rate);
    conn->answer_once = answer_once;
    conn->waiting_since.store(accepted);
    {
      std::lock_guard lock(state->mutex);
      state->conns.insert(conn);
      state->starting.erase(std::find(state->starting.begin(), state->starting.end(), accepted));
    }
    asio::co_spawn(
        worker, run_connection(state, conn, std::move(socket)),
        asio::bind_cancellation_slot(conn->signal.slot(), [state, conn, &records](std::exception_ptr error) {
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              logger()->debug("connection ended with error={}", e.what());
            } catch (...) {
            }
          }
          records.closed();  // (its socket went with the coroutine)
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

// Takes one connection off the listen queue as a bare descriptor, without
// waiting (the listener is non-blocking): empty with EAGAIN when none waits.
// A connection its peer dropped while it waited there is skipped.
std::pair<error_code, common::UniqueFd> take_connection(Server::State& state) {
  for (;;) {
    const int fd = ::accept4(state.acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return {error_code{}, common::UniqueFd(fd)};
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    return {error_code(error, boost::system::system_category()), common::UniqueFd()};
  }
}

// Waits for a connection and takes it off the listen queue.
asio::awaitable<std::pair<error_code, common::UniqueFd>> accept_connection(StatePtr state) {
  for (;;) {
    auto taken = take_connection(*state);
    if (taken.first != asio::error::would_block && taken.first != asio::error::try_again) co_return taken;
    auto [ec] = co_await state->acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::pair{ec, common::UniqueFd()};
  }
}

// With no descriptor left, the spare one is given up to take the waiting
// connection off the listen queue, so that `/health` and a login are still
// answered and the queue never stalls.
common::UniqueFd accept_with_spare(Server::State& state) {
  if (state.spare_fd < 0) return {};
  ::close(state.spare_fd);
  state.spare_fd = -1;
  return take_connection(state).second;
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
  error_code ignored;
  state->acceptor->non_blocking(true, ignored);  // take_connection never waits
  const tcp protocol = state->local.protocol();
  for (;;) {
    (void)open_spare(*state);  // once a descriptor is free again
    const std::size_t target = state->next_worker++ % state->executors.size();
    auto [ec, accepted] = co_await accept_connection(state);
    if (state->draining.load() || !state->acceptor->is_open()) break;
    common::UniqueFd socket;
    if (!ec) {
      socket = std::move(accepted);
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
      if (out_of_descriptors(ec)) socket = accept_with_spare(*state);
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
    start_connection(state, target, protocol, std::move(socket), answer_once);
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
