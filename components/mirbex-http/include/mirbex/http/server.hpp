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
// executors) resume there as usual.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "mirbex/http/router.hpp"

namespace mirbex::http {

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;     // larger request heads get 431
  std::chrono::seconds header_timeout{30};  // reading one request head
  std::chrono::seconds idle_timeout{60};    // waiting for the next request on a kept-alive connection
  std::chrono::seconds body_timeout{60};    // reading one request body
  std::chrono::seconds write_timeout{60};   // writing one reply
  std::chrono::seconds shutdown_grace{10};  // in-flight requests may finish within this time
  std::size_t websocket_message_limit = 16 * 1024 * 1024;
  unsigned threads = 0;  // worker threads; 0: one per core, at least 2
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
  // Open connections (for tests and diagnostics).
  std::size_t connection_count() const;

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
