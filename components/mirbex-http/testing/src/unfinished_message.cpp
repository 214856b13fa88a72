/*
 * Acts as a WebSocket client that sends one message in fragments and never marks the last one. The
 * constructor does the upgrade in blocking mode and then makes the socket non-blocking, which
 * push() relies on to notice a full send buffer. push_until_stalled() drives several such clients
 * until none of them can send more.
 */
#include "mirbex/http/testing/unfinished_message.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace mirbex::http::testing {

UnfinishedMessage::UnfinishedMessage(unsigned short port, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers)
    : frame_(kFrame, 'w') {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  std::string upgrade = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) upgrade += name + ": " + value + "\r\n";
  upgrade += "\r\n";
  if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size()))
    return;
  timeval wait{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Read byte by byte so that nothing after the blank line is taken from the socket. The 10 s
  // limit applies to each read, not to the whole reply.
  std::string reply;
  char c;
  while (!reply.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) reply += c;
  upgraded_ = reply.starts_with("HTTP/1.1 101");
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
}

UnfinishedMessage::~UnfinishedMessage() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 when there is no socket to ask, as after reset().
unsigned short UnfinishedMessage::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Sends whole frames until at least `payload` bytes are out, the connection fails or the socket
// stays full for wait_ms. The result is the total over all calls: asked for one and a half frames,
// it sends two and returns 2 * kFrame.
std::size_t UnfinishedMessage::push(std::size_t payload, int wait_ms) {
  while (payload_sent_ < payload && !failed_) {
    if (pending_.empty()) {
      // Masked with a zero key, so the payload goes as it is.
      pending_.push_back(static_cast<char>(payload_sent_ == 0 ? 0x01 : 0x00));  // not final
      // The mask bit, and 127 to say that a 64-bit length follows, written highest byte first.
      pending_.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        pending_.push_back(static_cast<char>((kFrame >> shift) & 0xff));
      pending_.append(4, '\0');
      pending_ += frame_;
    }
    const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A partly sent frame stays in pending_ and the next call goes on with it, since a new
      // header in its middle would break the framing. Its payload counts only once the whole frame
      // has left.
      pending_.erase(0, static_cast<std::size_t>(n));
      if (pending_.empty()) payload_sent_ += kFrame;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
      break;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
  }
  return payload_sent_;
}

void UnfinishedMessage::reset() {
  if (fd_ < 0) return;
  // A linger time of zero makes close() send a reset and drop unsent data instead of ending the
  // connection in order.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing the number twice, while failed_ keeps push() off it.
  fd_ = -1;
  failed_ = true;
}

// Clients that have sent `payload` or failed drop out of the wait. The quiet time starts anew in
// each round, so this returns once no remaining client becomes writable for that long.
void push_until_stalled(std::span<const std::unique_ptr<UnfinishedMessage>> clients, std::size_t payload,
                        std::chrono::milliseconds quiet) {
  for (;;) {
    std::vector<pollfd> waiting;
    for (const auto& client : clients) {
      if (client->push(payload, 0) < payload && !client->failed())
        waiting.push_back({client->native_handle(), POLLOUT, 0});
    }
    if (waiting.empty()) return;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(quiet.count())) <= 0) return;
  }
}

}  // namespace mirbex::http::testing
