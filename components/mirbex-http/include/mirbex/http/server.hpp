#pragma once
// The HTTP/1.1 server: keep-alive, deadlines on every read and write,
// WebSocket upgrades.
//
//   auto server = Server::bind(executor, endpoint);   // listening now
//   (*server)->start(router);                         // accepting now
//   co_await (*server)->shutdown();                   // graceful stop
//
// The server runs on worker threads of its own, each running one
// single-threaded io_context. Accepted connections are dealt out to the
// workers in turn; a connection stays on its worker for its whole life, so its
// handlers (and WebSocket sessions) run on that worker's executor and need no
// strand. Coroutines that a handler awaits elsewhere (run_blocking, other
// executors) resume there as usual. With two workers or more, connections
// are accepted on one more thread of the server's own, which serves none
// (so that what the I/O layer keeps of every socket it was given lies apart
// from the connections' memory, which goes back to the system after a
// crowd has gone).
//
// Memory and descriptors are bounded: request bodies and WebSocket messages
// of all connections share one byte budget (a body that does not fit waits,
// reading nothing, until another one is done or its body deadline passes,
// then gets 503; small ones never wait for large ones, and no connection
// takes more than its share), and the open connections are capped (a new
// connection over the cap closes the one that has waited longest for its
// peer, and first one whose reply is out and that lingers only to read the
// rest of a body nobody reads: idle, a head half sent, a body waiting for
// memory or stalled since its last bytes, a body that trickles since about
// its start; with none such it waits in the listen queue until a connection
// ends),
// WebSockets to fewer than the connections, so that plain requests always
// find room. Binding the first server also fixes glibc's mmap threshold for
// the whole process, so that freed large bodies go back to the system
// instead of staying in the heap.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "mirbex/http/router.hpp"

namespace mirbex::http {

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;     // larger request heads get 431
  std::chrono::seconds header_timeout{30};  // a new connection's first request head; any head once it
                                            // started; a body's wait for more of its bytes
  std::chrono::seconds idle_timeout{60};    // waiting for the next request on a kept-alive connection
  std::chrono::seconds body_timeout{60};    // reading one request body, waiting for memory included,
                                            // unless it keeps up min_transfer_rate
  std::chrono::seconds write_timeout{60};   // writing one reply, unless it keeps up min_transfer_rate
  // Bytes a second that a request body or a reply must keep up to go on past
  // its timeout: each byte moved earns 1 / min_transfer_rate s more, up to
  // the timeout ahead of its last bytes. So a large download or upload on a
  // slow but steady link completes, one that stops is cut a timeout after
  // its last bytes, and one that trickles is cut about a timeout after its
  // start, and at the connection cap counts as waiting since about then.
  // 0: only one that stops is cut.
  std::uint64_t min_transfer_rate = 4096;
  std::chrono::seconds shutdown_grace{10};  // in-flight requests may finish within this time
  std::size_t websocket_message_limit = 64 * 1024 * 1024;
  std::size_t websocket_frame_limit = 16 * 1024 * 1024;
  // Bytes of request bodies and incoming WebSocket messages held at once,
  // across all connections. An eighth of it is kept for bodies and messages
  // of at most 64 KiB; a larger one may take at most an equal share, with
  // the other large ones, of the rest.
  std::size_t body_memory_budget = 128 * 1024 * 1024;
  // Open connections; 0: from the open-file soft limit when serving starts,
  // keeping a quarter of it (at least 128) for files, the database and child
  // processes.
  std::size_t max_connections = 0;
  // Open WebSocket connections; 0: the connection cap less what is kept for
  // plain requests (an eighth of it, at least 16, at most 1,024), so that a
  // crowd of WebSockets never keeps `/health` or a login from being answered.
  // An upgrade past it is refused with 503, a Retry-After and a JSON error
  // body that names the cap.
  std::size_t max_websockets = 0;
  unsigned threads = 0;  // worker threads; 0: one per allowed CPU, at least 2
  // A head with two or more Host lines is refused (400). Off: it is served
  // with every Host line kept, for a layer that refuses it itself (the local
  // guard answers 403 LOCAL_HOST_REJECTED).
  bool refuse_repeated_host = true;
  // The worker threads' name (at most 15 characters), their role in the
  // thread table of mirbex/common/async/runtime.hpp.
  std::string thread_name = "mirbex-http";
};

class Server {
 public:
  // Binds and listens on `endpoint` (port 0: the system picks a free port)
  // and starts the worker threads. `executor` is the caller's; the server does
  // not run its own work on it.
  static std::expected<std::unique_ptr<Server>, std::error_code> bind(
      boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint,
      ServerOptions options = {});
  static std::expected<std::unique_ptr<Server>, std::error_code> bind(
      const boost::asio::ip::tcp::endpoint& endpoint, ServerOptions options = {});
  // Closes what is still open (bounded wait) and joins the worker threads;
  // must not run on one of them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Starts accepting connections and serving `router` on them.
  void start(std::shared_ptr<const Router> router);
  // Stops accepting, lets requests in flight finish (at most shutdown_grace),
  // closes idle and WebSocket connections, then forces the rest closed.
  // Completes when every connection has ended.
  boost::asio::awaitable<void> shutdown();
  // Completes once the server has written its first reply (at once when it
  // has): what a start does not need for its first answer waits for it.
  boost::asio::awaitable<void> first_reply_written() const;
  // Open connections (for tests and diagnostics).
  std::size_t connection_count() const;
  // Of those, the ones waiting for their peer (idle since a reply, or still
  // sending a head or a body): the ones that may be closed to make room.
  std::size_t peer_waiting_count() const;
  // The cap on open connections in effect (0 before start()).
  std::size_t connection_limit() const;
  // The cap on open WebSocket connections in effect (0 before start()), and
  // those open.
  std::size_t websocket_limit() const;
  std::size_t websocket_count() const;
  // Bytes of the body memory budget in use, and readers waiting for room.
  std::size_t body_memory_in_use() const;
  std::size_t body_memory_waiters() const;

  // Worker threads serving connections.
  unsigned thread_count() const;

  struct State;
  struct Workers;

 private:
  Server(std::shared_ptr<State> state, std::unique_ptr<Workers> workers);
  std::shared_ptr<State> state_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace mirbex::http
