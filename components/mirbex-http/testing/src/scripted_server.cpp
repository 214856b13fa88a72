/*
 * Runs a loopback HTTP server whose connections are answered by a handler. An accept thread starts
 * one thread per connection, which reads a request, records it, calls the handler with it, and
 * reads another only if keep_alive_ is set when the handler returns. The mutex mu_ guards the
 * recorded requests, the list of connections and the count of those still waiting for a request.
 * Handlers of different connections may run at the same time, so what they share needs its own
 * lock.
 */
#include "mirbex/http/testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "accept_loop.hpp"
#include "mirbex/common/testing/loopback.hpp"

namespace mirbex::http::testing {

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below tells which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Position of the first match whatever the letter case, npos if there is none. Adding name.size()
// to i, rather than subtracting it from text.size(), keeps the unsigned arithmetic from wrapping
// when `name` is the longer one.
std::size_t find_ci(std::string_view text, std::string_view name) {
  for (std::size_t i = 0; i + name.size() <= text.size(); ++i)
    if (iequals(text.substr(i, name.size()), name)) return i;
  return std::string_view::npos;
}

// Reads one request from `fd` into `out`, with `pending` holding bytes read
// past the previous request. False when the peer closed first.
bool read_request(int fd, std::string& pending, RecordedRequest& out) {
  char buf[16384];
  std::size_t head_end;
  // One recv() may bring part of a head or more than one request, so bytes gather in `pending`
  // until the blank line is there.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(pending.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, which gives the method "GET" and the
  // two-character target "/a".
  auto sp2 = first.find(' ', sp1 + 1);
  out.method = std::string(first.substr(0, sp1));
  out.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  bool chunked = false;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequals(name, "content-length")) content_length = std::stoul(std::string(value));
      if (iequals(name, "transfer-encoding") && find_ci(value, "chunked") != std::string_view::npos)
        chunked = true;
      out.headers.add(std::move(name), std::string(value));
    }
    // The last header line has no CRLF within `head`, so `pos` then lands past head.size() and the
    // loop ends.
    pos = end + 2;
  }
  // `head` is a view into `pending` and must not be read after this erase.
  pending.erase(0, head_end + 4);
  if (chunked) throw std::runtime_error("chunked request bodies are not supported by the test server");
  while (pending.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes beyond content_length belong to the next request and stay in `pending`.
  out.body = pending.substr(0, content_length);
  pending.erase(0, content_length);
  return true;
}

}  // namespace

// Sends all of `bytes`, or returns false once the connection fails. It never blocks in send()
// itself, so that a full socket buffer can be counted: each wait of up to 10 s adds one to
// blocked_, and a stall of 25 s counts 3.
bool ScriptedConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked_.fetch_add(1);
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10000);
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
      continue;
    }
    if (n <= 0) return false;
    sent_.fetch_add(static_cast<std::size_t>(n));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads and drops what the peer still sends until it closes or resets the connection (true) or the
// limit runs out (false). The time left is worked out anew in each round, so arriving data does
// not extend the limit.
bool ScriptedConnection::wait_peer_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(port_);
  ::listen(listen_fd_, 128);
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the workers are touched: from here on the accept thread can add nothing to live_
  // or workers_.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (auto& conn : live_)
      if (const int fd = conn->fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, which serve() takes on its way out; holding it here would deadlock.
  for (auto& worker : workers_) worker.join();
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Covers ended connections too, since serve() leaves them in live_.
std::size_t ScriptedServer::bytes_sent() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (auto& conn : live_) total += conn->bytes_sent();
  return total;
}

std::size_t ScriptedServer::sends_blocked() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (auto& conn : live_) total += conn->sends_blocked();
  return total;
}

// True when no connection is waiting for a request to be read and none is waiting to be accepted.
// A handler that is still running does not count.
bool ScriptedServer::settled() const {
  std::lock_guard lock(mu_);
  pollfd waiting{listen_fd_, POLLIN, 0};
  return reading_ == 0 && ::poll(&waiting, 1, 0) == 0;
}

std::string ScriptedServer::describe() const {
  std::lock_guard lock(mu_);
  return "the scripted server on port " + std::to_string(port_) + " reads " + std::to_string(reading_) +
         " connection(s)";
}

void ScriptedServer::accept_loop() {
  accept_under_lock(listen_fd_, stopping_, mu_, workers_, ended_, [this](int fd) {
    connections_.fetch_add(1);
    // Counted before the thread starts, so that settled() sees a connection whose thread has not
    // run yet.
    ++reading_;
    return std::thread([this, fd] { serve(fd); });
  });
}

void ScriptedServer::serve(int fd) {
  auto conn = std::make_shared<ScriptedConnection>(fd);
  {
    std::lock_guard lock(mu_);
    live_.push_back(conn);
  }
  std::string pending;
  for (;;) {
    RecordedRequest req;
    const bool read = read_request(fd, pending, req);
    {
      std::lock_guard lock(mu_);
      // Balances the increment made on accept or at the end of the previous round, whether or not
      // a request came.
      --reading_;
      if (read) requests_.push_back(req);
    }
    if (!read) break;
    // Reset before each call, so the handler has to ask anew for every further request.
    conn->keep_alive_ = false;
    handler_(req, *conn);
    if (!conn->keep_alive_) break;
    std::lock_guard lock(mu_);
    ++reading_;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Marked ended under the lock before it is closed, so that a shutdown
  // from the destructor never reaches a reused number (and a late send of
  // the handler fails).
  {
    std::lock_guard lock(mu_);
    conn->fd_ = -1;
    ended_.push_back(std::this_thread::get_id());
  }
  ::close(fd);
}

// Gives the same port on every call, as the static is made once.
std::uint16_t closed_port() {
  // Held for the rest of the program: a port that was merely free a moment
  // ago could be taken by another test's server before it is connected to.
  static const common::testing::RefusingLoopbackPort held;
  return held.port();
}

}  // namespace mirbex::http::testing
