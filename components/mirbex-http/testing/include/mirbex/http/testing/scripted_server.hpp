#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing clients: it
// records every request and answers each through a handler that writes raw
// bytes (status line, headers and body exactly as the test wants them, cut
// into pieces, stalled or cut off).
//
//   ScriptedServer server([](const RecordedRequest& req, ScriptedConnection& conn) {
//     conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n");
//     for (char c : stream) conn.send(std::string_view(&c, 1));
//   });
//   client.send(... server.url("/v1/chat/completions") ...);
//   auto seen = server.requests();
//
// Each connection runs on its own thread; the handler may block (waiting for
// the peer to close, for a gate the test opens). A reply ends by closing the
// connection unless the handler keeps it alive with keep_alive().

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirbex/http/headers.hpp"
#include "mirbex/http/testing/stand_in_group.hpp"

namespace mirbex::http::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

class ScriptedConnection {
 public:
  explicit ScriptedConnection(int fd) : fd_(fd) {}
  // Writes all of `bytes`; false once the peer has gone. Blocks while the
  // peer does not read; sends_blocked() counts the times it had to.
  bool send(std::string_view bytes);
  // Waits until the peer closes the connection or `limit` passes; true when it closed.
  bool wait_peer_closed(std::chrono::milliseconds limit);
  // Reads the next request on this connection (after keep-alive).
  void keep_alive() { keep_alive_ = true; }
  std::size_t bytes_sent() const { return sent_.load(); }
  std::size_t sends_blocked() const { return blocked_.load(); }

 private:
  friend class ScriptedServer;
  std::atomic<int> fd_;  // -1 once the connection has ended
  bool keep_alive_ = false;
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> blocked_{0};
};

class ScriptedServer : public SettlingStandIn {
 public:
  using Handler = std::function<void(const RecordedRequest&, ScriptedConnection&)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const { return connections_.load(); }
  // Bytes the handlers have sent, and how often a send had to wait for the peer.
  std::size_t bytes_sent() const;
  std::size_t sends_blocked() const;
  // No connection waits to be accepted and none is between requests: every
  // request that reached it is recorded (a connection that keeps reading
  // after its answer counts until its peer has closed it).
  bool settled() const override;
  std::string describe() const override;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int reading_ = 0;  // connections reading towards a request
  std::vector<std::shared_ptr<ScriptedConnection>> live_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;  // the workers whose connection ended
};

// A port on 127.0.0.1 where nothing listens: it refuses every connection
// and no other socket can take it while the program runs (the same port on
// every call).
std::uint16_t closed_port();

}  // namespace mirbex::http::testing
