/*
 * Serves framed JSON-RPC from one accepting thread plus one thread per connection, so a test's own
 * thread can run a client against it and inspect what arrived. Each connection thread loops: read
 * a frame, record the request, wake waiters, then answer it or let the test's handler choose the
 * reply. The request log, the handler, the open descriptors and the thread list are shared under
 * one mutex. The destructor wakes and joins every thread.
 */
#pragma once
// A stand-in for the team endpoint of a running backend, for the tests of the
// team stdio server and the bridge: a loopback TCP listener speaking
// length-prefixed JSON-RPC frames on threads of its own. Like the endpoint it
// answers until a connection has sent the right "initialize" with -32600,
// then "tools/list" and "tools/call"; what a call gets is the test's choice.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::app::testing {

// What the peer does with one tools/call.
struct PeerReply {
  enum class Kind { Result, Body, Raw, Close, Hold };
  Kind kind = Kind::Result;
  // Left empty for Close and Hold, which send nothing.
  std::string
      bytes;  // Result: the "result" value's JSON; Body: the whole body; Raw: bytes sent before closing

  static PeerReply result(const Json& value) { return {Kind::Result, common::json::to_text(value)}; }
  static PeerReply body(std::string text) { return {Kind::Body, std::move(text)}; }
  static PeerReply raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  static PeerReply close() { return {Kind::Close, {}}; }
  // Answers nothing and waits for the other side to close.
  static PeerReply hold() { return {Kind::Hold, {}}; }
};

// Prefixes the body with its length as four bytes, most significant first. The length excludes the
// prefix itself: a 258-byte body starts with 00 00 01 02.
inline std::string frame_of(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(body);
  return out;
}

// The handler runs on a connection's thread, without the mutex. Two connections can be in it at
// once, so whatever it captures needs its own locking and must outlive the peer.
class TeamFramePeer {
 public:
  using OnCall = std::function<PeerReply(const Json& params)>;

  explicit TeamFramePeer(std::string token, OnCall on_call = {})
      : token_(std::move(token)), on_call_(std::move(on_call)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("frame peer: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the kernel chose a free port; it is read back here.
    // The socket already listens, so a client may connect as soon as the constructor returns.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TeamFramePeer() {
    // Set before the listener is shut down, so that the acceptor, woken with an error, sees the
    // flag and returns instead of accepting again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor has ended, no connection or thread can be added, so the lists taken below
    // are complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Wakes threads blocked in a read, including those holding a call.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    // Joined without the mutex: each connection thread takes it on its way out, and holding it
    // here would deadlock.
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const { return port_; }
  void set_on_call(OnCall on_call) {
    std::lock_guard lock(mutex_);
    on_call_ = std::move(on_call);
  }
  // Every request received, in order, on all connections.
  std::vector<Json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  // Waits until no connection is open, at most `limit`.
  bool wait_all_closed(std::chrono::milliseconds limit) const {
    // Also true at once if nothing has connected yet, so a test should first know that its client
    // did.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_.empty(); });
  }
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts requests on all connections, handshakes and notifications included: one "initialize"
    // and one "tools/call" make 2.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  static bool read_exact(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
      // default end the test process.
      const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }
  // The payload is inserted verbatim, so it must already be JSON text: id 2 with {"ok":true} gives
  // {"jsonrpc":"2.0","id":2,"result":{"ok":true}}.
  static std::string answer(const Json& id, std::string_view result_or_error, bool error) {
    std::string body =
        "{\"jsonrpc\":\"2.0\",\"id\":" + common::json::to_text(id) + (error ? ",\"error\":" : ",\"result\":");
    body.append(result_or_error);
    body += '}';
    return frame_of(body);
  }
  static std::string refusal(const Json& id, std::string_view message) {
    Json error = Json::object();
    error["code"] = -32600;
    error["message"] = message;
    return answer(id, common::json::to_text(error), true);
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      // Listed before its thread starts, so the thread's removal at its end always finds the
      // entry.
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Kept per connection: a client that reconnects must initialize again.
    bool authenticated = false;
    for (;;) {
      char head[4];
      if (!read_exact(fd, head, 4)) break;
      const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                              (std::uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                              std::uint32_t{static_cast<unsigned char>(head[3])};
      std::string body(n, '\0');
      if (!read_exact(fd, body.data(), n)) break;
      auto parsed = common::json::parse(body);
      if (!parsed) break;
      const Json request = *parsed;
      OnCall on_call;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // Copied under the lock so that the test can replace the handler during a call; the new
        // one applies from the next request.
        on_call = on_call_;
      }
      changed_.notify_all();
      const Json id = request.value("id", Json(nullptr));
      // A request without an id is a notification: recorded above, never answered, whatever its
      // method.
      if (id.is_null()) continue;
      const std::string method = request.value("method", "");
      const Json params = request.value("params", Json::object());
      // A refusal leaves the connection open, so the client may try again on it.
      if (!authenticated) {
        if (method != "initialize") {
          send_all(fd, refusal(id, "Expected 'initialize' as first request"));
        } else if (!params.is_object() || params.value("auth_token", Json()) != Json(token_)) {
          send_all(fd, refusal(id, "Authentication failed: invalid auth_token"));
        } else {
          authenticated = true;
          send_all(
              fd,
              answer(
                  id,
                  R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"mirbex-team-mcp","version":"1.0.0"},"capabilities":{"tools":{}}})",
                  false));
        }
        continue;
      }
      if (method == "tools/list") {
        send_all(
            fd,
            answer(id,
                   R"({"tools":[{"name":"team_members","description":"d","inputSchema":{"type":"object"}}]})",
                   false));
        continue;
      }
      if (method != "tools/call" || !on_call) {
        send_all(fd, answer(id, R"({"code":-32601,"message":"Method not found"})", true));
        continue;
      }
      const PeerReply reply = on_call(params);
      using Kind = PeerReply::Kind;
      if (reply.kind == Kind::Close) break;
      if (reply.kind == Kind::Hold) {
        // Bytes arriving meanwhile are discarded and not recorded as requests.
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        break;
      }
      if (reply.kind == Kind::Raw) {
        // Raw bytes end the connection (a frame cut off, a bad length).
        send_all(fd, reply.bytes);
        break;
      }
      if (reply.kind == Kind::Body) {
        // No envelope is added, so a test can send a wrong id or a body that is not JSON.
        send_all(fd, frame_of(reply.bytes));
      } else {
        send_all(fd, answer(id, reply.bytes, false));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Removed before the close: the kernel may then give the same number to a new connection,
      // whose entry a later removal would erase.
      std::erase(open_, fd);
    }
    ::close(fd);
    changed_.notify_all();
  }

  std::string token_;
  OnCall on_call_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace mirbex::app::testing
