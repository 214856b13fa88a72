/*
 * Plays the server side of a WebSocket over a plain loopback socket, and hands tests a CA that the
 * process trusts. An acceptor thread gives each connection a worker thread, which answers the HTTP
 * upgrade and then runs the test's script with a WsServerConn. The script reads and writes frames
 * with blocking calls, and its return ends the connection. Descriptors stay open in a shared list
 * until the destructor has joined the threads that use them.
 */
#include "support/platform_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <stdexcept>

#include "mirbex/common/base64.hpp"

namespace mirbex::channel::testing {

// Loops because recv may return fewer bytes than asked; an end of stream halfway through `n`
// counts as a failure like any error.
bool WsServerConn::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    const auto got = ::recv(fd_, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<WsFrame> WsServerConn::read() {
  unsigned char head[2];
  if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
  WsFrame frame;
  frame.opcode = head[0] & 0x0f;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    unsigned char ext[2];
    if (!read_exact(reinterpret_cast<char*>(ext), 2)) return std::nullopt;
    // Extended lengths come in network byte order: the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
    length = (std::uint64_t{ext[0]} << 8) | ext[1];
  } else if (length == 127) {
    unsigned char ext[8];
    if (!read_exact(reinterpret_cast<char*>(ext), 8)) return std::nullopt;
    length = 0;
    for (unsigned char b : ext) length = (length << 8) | b;
  }
  // Checked before the resize, so a length claimed by the peer cannot allocate more than 64 MiB.
  if (length > (std::uint64_t{1} << 26)) return std::nullopt;
  // Stays zero for an unmasked frame, which makes the XOR below leave the payload as it is.
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((head[1] & 0x80) != 0 && !read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
  frame.payload.resize(length);
  if (length > 0 && !read_exact(frame.payload.data(), length)) return std::nullopt;
  for (std::size_t i = 0; i < frame.payload.size(); ++i)
    frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  return frame;
}

std::optional<std::string> WsServerConn::read_text() {
  for (;;) {
    auto frame = read();
    if (!frame) return std::nullopt;
    if (frame->opcode == 8) {
      // Echoes only the status code, the first two bytes; an empty close payload is answered with
      // an empty one.
      send(8, frame->payload.substr(0, 2));
      return std::nullopt;
    }
    if (frame->opcode == 1) return std::move(frame->payload);
  }
}

// Sends one final, unmasked frame, as a server must. A payload of 125 bytes has its length in the
// second byte; 300 bytes are written as 126, 0x01, 0x2c.
bool WsServerConn::send(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  out.append(payload);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const auto n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Leaves the descriptor open, since WsStandIn closes it; later reads on this connection fail.
void WsServerConn::drop() { ::shutdown(fd_, SHUT_RDWR); }

WsStandIn::WsStandIn(Script script) : script_(std::move(script)) {
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("ws stand-in: cannot listen");
  }
  // Bound to port 0, so the system picked a free one; it is read back here, before any client
  // needs port().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stopping_.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard hold(mutex_);
      live_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The flag goes up before the shutdown that wakes accept, and the acceptor is joined first so that
// no worker is added afterwards. A script blocked on anything but its socket keeps this waiting.
WsStandIn::~WsStandIn() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard hold(mutex_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
  // Closed only after the joins: a number freed earlier could be reused while a worker still held
  // it.
  for (int fd : live_) ::close(fd);
}

void WsStandIn::serve(int fd) {
  std::string head;
  char c = 0;
  // One byte at a time, so that frames sent right behind the blank line stay in the socket for the
  // script.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (::recv(fd, &c, 1, 0) != 1) return;
    head.push_back(c);
  }
  std::string key;
  for (std::size_t at = 0; at < head.size();) {
    const auto end = head.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = head.substr(at, end - at);
    at = end + 2;
    std::string lower = line;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.starts_with("sec-websocket-key:")) {
      // Cut from the original line, not the lowered one, because the base64 key is case-sensitive.
      key = line.substr(18);
      while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    }
  }
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  const std::string accept =
      common::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
  // Counts completed upgrades, not accepted sockets.
  connections_.fetch_add(1);
  WsServerConn conn(fd);
  // Connections share this one callable across threads, so state it captures needs its own
  // guarding.
  script_(conn);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace mirbex::channel::testing

#include <cstdlib>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "platform_standins.hpp"

namespace mirbex::channel::testing {

const http::testing::TestCa& trusted_test_ca() {
  const auto& ca = test_ca();
  // Set on every call: a test that changed it leaves no later test without
  // the one CA of the process.
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  return ca;
}

// Goes through trusted_test_ca() so that asking for the folder also sets SSL_CERT_FILE.
const std::filesystem::path& trusted_test_ca_dir() { return trusted_test_ca().dir; }

}  // namespace mirbex::channel::testing
