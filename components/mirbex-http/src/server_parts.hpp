#pragma once
// What the files of the HTTP server share: the executor and socket types,
// one connection as the server tracks it with its lazy deadline, the
// server's state, and the steps each file offers the others. One concern a
// file:
//
//   server.cpp            reading requests and the connection loop; the
//                         workers, binding, start and shutdown
//   server_reply.cpp      writing replies, and the replies the server makes
//                         itself
//   server_websocket.cpp  the WebSocket session of an upgraded connection
//   server_accept.cpp     accepting connections, and closing the one waiting
//                         longest for its peer (a head or the rest of a
//                         body) to admit a new one at the cap
//   heap_trim.cpp         freed heap memory back to the system (beside the
//                         body memory budget, memory_budget.cpp)

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "heap_trim.hpp"
#include "memory_budget.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/http/server.hpp"

namespace mirbex::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadSize = 64 * 1024;         // most bytes one socket read takes
inline constexpr std::size_t kKeptBufferBytes = 16 * 1024;  // buffer capacity an idle connection may keep
inline constexpr std::int64_t kNotWaiting = -1;

inline std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
// A connection that waits only to read the rest of a body nobody reads (its
// reply is out) waits "since" this far before every other: at the cap it is
// closed first, the one lingering longest first.
inline std::int64_t shed_first(Clock::time_point t) {
  return ticks(t) + std::numeric_limits<std::int64_t>::min() / 2;
}

// One connection as the server tracks it. Touched on its worker only, except
// the atomics, which the accept loop reads to pick a connection to close.
// `waiting_since` is set while the connection waits for its peer: for a
// request head or the rest of one (since it began waiting for that head), for
// more of a body (since the time its rate has earned: TransferPace), for
// memory for its body, or, lingering after its reply to read the rest of a
// body nobody reads, before all of them (shed_first). Such a connection may
// be closed to make room, the one waiting longest first.
struct Conn {
  Conn(Executor ex, Clock::duration recheck_period, std::uint64_t min_transfer_rate)
      : executor(ex), timer(ex), recheck(recheck_period), min_rate(min_transfer_rate) {}
  Executor executor;
  // Idle: waiting for a request of which nothing has arrived; Head: reading
  // the rest of a head; Body: reading a body (its memory awaited included);
  // Busy: handling, replying; Stream: writing a streamed body (closed like a
  // WebSocket when the server drains); Linger: the reply is out, the rest of
  // a body nobody reads is read and dropped until the connection closes.
  enum class Phase { Idle, Head, Body, Busy, WebSocket, Stream, Linger, Closed } phase = Phase::Idle;
  Socket* socket = nullptr;  // the connection's socket while it is open
  asio::cancellation_signal signal;
  std::atomic<std::int64_t> waiting_since{kNotWaiting};  // ticks() when it began waiting for its peer
  std::atomic<bool> evicting{false};                     // a close to make room is on its way
  // Taken in past the cap with the spare descriptor: it is answered once,
  // then closed, and never upgraded.
  bool answer_once = false;

  // The lazy deadline: `deadline` is when the current read or write must be
  // done (max: none); the timer waits until `armed_for` (max: not waiting).
  Timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed_for = Clock::time_point::max();
  std::uint64_t generation = 0;
  Clock::duration recheck;
  std::uint64_t min_rate;  // ServerOptions::min_transfer_rate
};

inline void close_socket(Conn& conn) {
  if (!conn.socket) return;
  error_code ec;
  conn.socket->shutdown(tcp::socket::shutdown_both, ec);
  conn.socket->close(ec);
}

// Waits for the deadline (defined in server.cpp).
void arm(const std::shared_ptr<Conn>& conn, Clock::time_point at);

inline void set_deadline_at(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
  conn->deadline = at;
  if (conn->deadline < conn->armed_for) arm(conn, conn->deadline);
}

inline void set_deadline(const std::shared_ptr<Conn>& conn, Clock::duration limit) {
  set_deadline_at(conn, Clock::now() + limit);
}

inline void clear_deadline(Conn& conn) { conn.deadline = Clock::time_point::max(); }

inline void stop_deadlines(Conn& conn) {
  ++conn.generation;
  conn.deadline = Clock::time_point::max();
  conn.armed_for = Clock::time_point::max();
  conn.timer.cancel();
}

}  // namespace mirbex::http::detail

namespace mirbex::http {

struct Server::State {
  State(std::vector<detail::Executor> workers, detail::Executor accept, ServerOptions opts)
      : options(opts),
        executors(std::move(workers)),
        accept_executor(accept),
        acceptor(std::in_place, accept_executor),
        budget(options.body_memory_budget, [this] { trim.note_release(); }),
        trim(trimmed_heaps(accept_executor, executors)) {
    auto shortest =
        std::min({options.header_timeout, options.idle_timeout, options.body_timeout, options.write_timeout});
    recheck = std::max<detail::Clock::duration>(shortest, std::chrono::seconds(1));
  }
  ~State() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  ServerOptions options;
  std::vector<detail::Executor> executors;   // the workers
  detail::Executor accept_executor;          // the accept loop's (and the trim's timer)
  std::size_t next_worker = 0;               // accept loop only
  std::optional<detail::Acceptor> acceptor;  // on the accept executor
  int spare_fd = -1;                         // accept loop only: given up to accept when descriptors run out
  detail::tcp::endpoint local;
  detail::Clock::duration recheck{};
  std::shared_ptr<const Router> router;
  std::atomic<bool> started{false};
  std::atomic<bool> draining{false};
  // Set by start(), before the accept loop runs: the process may raise its
  // open-file limit between binding and serving.
  std::atomic<std::size_t> connection_limit{0};
  std::atomic<std::size_t> websocket_limit{0};
  // Upgraded connections (counted from the moment one is let through until
  // its session ends).
  std::atomic<std::size_t> websockets{0};
  detail::MemoryBudget budget;
  mutable std::mutex mutex;
  std::unordered_set<std::shared_ptr<detail::Conn>> conns;
  // When each connection on its way to its worker (counted as open) was
  // accepted: its wait for a first request began then.
  // In the order they were accepted, so the first waited longest; a vector,
  // so that an accept allocates nothing on the accept loop's thread that a
  // worker then frees (which would leave holes among what the I/O layer
  // keeps there).
  std::vector<std::int64_t> starting;
  // Moves on when a connection ends, turns down being closed to make room,
  // or begins waiting for a head while the accept loop waits for room
  // (`room_wanted`).
  common::async::WaitSet slots;
  std::atomic<bool> room_wanted{false};
  common::async::Event all_closed;
  common::async::Event first_reply;  // set once a reply has been written
  common::async::Event accept_stopped;
  // Returning freed heap memory to the system, timed on the accept executor.
  detail::HeapTrim trim;

  // The accept executor first, then each worker that is not it.
  static std::vector<detail::Executor> trimmed_heaps(const detail::Executor& accept,
                                                     const std::vector<detail::Executor>& workers) {
    std::vector<detail::Executor> out{accept};
    for (const auto& worker : workers)
      if (worker != accept) out.push_back(worker);
    return out;
  }

  void remove(const std::shared_ptr<detail::Conn>& conn) {
    bool now_empty = false;
    {
      std::lock_guard lock(mutex);
      conns.erase(conn);
      now_empty = conns.empty() && starting.empty() && draining.load();
    }
    slots.notify_all();
    if (now_empty) all_closed.set();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return conns.size() + starting.size();
  }

  std::vector<std::shared_ptr<detail::Conn>> snapshot() const {
    std::lock_guard lock(mutex);
    return {conns.begin(), conns.end()};
  }
};

}  // namespace mirbex::http

namespace mirbex::http::detail {

using StatePtr = std::shared_ptr<Server::State>;

// Marks the connection as waiting for its peer since `since` (ticks(), or
// shed_first()). Either the accept loop's search for a waiting connection
// sees it, or it sees that room is wanted and wakes the loop.
inline void start_waiting(Server::State& state, Conn& conn, std::int64_t since) {
  conn.waiting_since.store(since);
  if (state.room_wanted.load()) state.slots.notify_all();
}

inline void start_waiting(Server::State& state, Conn& conn, Clock::time_point since) {
  start_waiting(state, conn, ticks(since));
}

// ---- server_reply.cpp ------------------------------------------------------

// Header fields the server writes itself, or that a reply may not carry.
bool skip_header(std::string_view name);
// A field that would end the head or split it (CR, LF) is never written
// (a FixedText holds neither: headers.hpp).
bool writable_field(const HeaderText& name, const HeaderText& value);
// Writes all of `buffers` within `timeout` of its start, and as long after
// that as it keeps up the connection's minimum rate (TransferPace).
asio::awaitable<error_code> write_paced(const std::shared_ptr<Conn>& conn, Socket& socket,
                                        std::span<const asio::const_buffer> buffers,
                                        std::chrono::seconds timeout);
// Writes the reply, head and body, within `timeout` (write_paced).
asio::awaitable<error_code> write_response(const std::shared_ptr<Conn>& conn, Socket& socket,
                                           std::string& head, unsigned version, bool head_only,
                                           const Response& response, bool keep_alive,
                                           std::chrono::seconds timeout);
// Closes after the reply without resetting the peer that is still sending a
// body nobody will read: stop sending, read and drop for a short while. The
// connection waits for its peer meanwhile, before every other (shed_first).
asio::awaitable<void> linger_close(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                                   beast::flat_buffer& buffer);
// A reply the server makes itself (a bad head, no memory for a body); the
// connection closes after it.
asio::awaitable<void> refuse(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                             beast::flat_buffer& buffer, std::string& head, unsigned version,
                             Response response, std::chrono::seconds timeout);
// Writes the head and the streamed body of `response` (response.stream) until
// the body ends or the client goes away; the connection closes after it.
asio::awaitable<void> write_streamed(const std::shared_ptr<Conn>& conn, Socket& socket,
                                     beast::flat_buffer& buffer, std::string& head, unsigned version,
                                     Response response, std::chrono::seconds timeout);
Response bad_request();
Response header_too_large();
Response server_busy();

// ---- server_websocket.cpp --------------------------------------------------

// Takes one of the WebSocket slots (websocket_limit); false when none is
// free. Given back with release_websocket.
bool take_websocket(Server::State& state);
void release_websocket(Server::State& state);
// The reply to an upgrade past the WebSocket cap: 503 with a Retry-After and
// a JSON error body that names the cap.
Response websockets_full(std::size_t limit);
// A WebSocket upgrade that can be accepted: a key that is not 16 bytes of
// base64 or a version other than 13 makes it a plain request, which the
// WebSocket route refuses with 400.
bool asks_websocket_upgrade(const Request& request);
// The handshake, then the route's WebSocket handler over the connection.
// `request` serves the handshake only: it is emptied once that is done (an
// open connection keeps nothing of its head).
asio::awaitable<void> run_websocket(StatePtr state, std::shared_ptr<Conn> conn, Socket& socket,
                                    Request& request, Response response);

// ---- server_accept.cpp -----------------------------------------------------

asio::awaitable<void> accept_loop(StatePtr state);
void close_acceptor(const StatePtr& state);
// Closes idle and WebSocket connections (or all of them when `force`).
void close_connections(const StatePtr& state, bool force);

// ---- server.cpp ------------------------------------------------------------

asio::awaitable<void> run_connection(StatePtr state, std::shared_ptr<Conn> conn, Socket socket);

}  // namespace mirbex::http::detail
