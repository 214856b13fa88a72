#pragma once
// Loopback stand-ins of the chat platforms for the plugin tests:
//
// - WsStandIn: a WebSocket server (RFC 6455, written here over plain
//   sockets so that a test controls every frame it sends: text, binary,
//   ping, close or a dropped connection). Each connection runs `script` on
//   a thread of its own. Put a TlsFront before it for wss.
// - GateClock: the common test clock (mirbex/common/testing/gate_clock.hpp)
//   whose sleeps the test lets pass: a sleep whose length `instant` accepts
//   passes at once; any other waits until release() lets one sleep of that
//   length pass (or it is cancelled). Every sleep is recorded.
// - TestRuntime: an io_context on a thread of its own; run() awaits a
//   coroutine on it from the test thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/gate_clock.hpp"

namespace mirbex::channel::testing {

struct WsFrame {
  std::uint8_t opcode = 1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

class WsServerConn {
 public:
  explicit WsServerConn(int fd) : fd_(fd) {}
  // The next frame from the client; none once the connection ended.
  std::optional<WsFrame> read();
  // The next text message (pings, pongs and binary skipped); none at the end.
  std::optional<std::string> read_text();
  bool send(std::uint8_t opcode, std::string_view payload);
  bool send_text(std::string_view text) { return send(1, text); }
  // Closes the socket without a close frame.
  void drop();
  int fd() const { return fd_; }

 private:
  bool read_exact(char* out, std::size_t n);
  int fd_;
};

class WsStandIn {
 public:
  using Script = std::function<void(WsServerConn&)>;
  explicit WsStandIn(Script script);
  ~WsStandIn();
  WsStandIn(const WsStandIn&) = delete;
  WsStandIn& operator=(const WsStandIn&) = delete;
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve(int fd);
  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> live_;
  std::vector<std::thread> workers_;
};

using common::testing::GateClock;

class TestRuntime {
 public:
  TestRuntime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TestRuntime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return mirbex::common::async::wait_on(io_, std::move(work));
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace mirbex::channel::testing

namespace mirbex::http::testing {
struct TestCa;
}  // namespace mirbex::http::testing

namespace mirbex::channel::testing {

// The test CA of this process, trusted through SSL_CERT_FILE from the first
// call on (made once, in a folder removed at exit).
const std::filesystem::path& trusted_test_ca_dir();
const http::testing::TestCa& trusted_test_ca();

}  // namespace mirbex::channel::testing
