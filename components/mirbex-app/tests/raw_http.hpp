#pragma once
// HTTP/1.1 over a plain loopback socket of the caller's, for tests and
// benchmarks that hold many connections to a server of another process and
// must not spend a thread or an event loop on each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace mirbex::app::testing {

// A reply as read off the socket: the status (0: none), the head and the
// body (of its Content-Length; a 101 has none).
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// A connected socket to 127.0.0.1:`port` whose reads and writes give up
// after `wait_seconds` (a failure bound), or -1.
inline int connect_loopback(unsigned short port, long wait_seconds = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{wait_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on `fd` and reads the reply's head, and its body when it
// has a Content-Length.
inline RawReply raw_round_trip(int fd, const std::string& request) {
  RawReply reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return reply;
  std::string got;
  char buf[4096];
  std::size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return reply;
    got.append(buf, static_cast<std::size_t>(n));
  }
  reply.head = got.substr(0, end);
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  std::string lower = reply.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lower.find("content-length: "); at != std::string::npos) {
    const std::size_t length = std::stoul(lower.substr(at + 16));
    reply.body = got.substr(end + 4);
    while (reply.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        reply.status = 0;  // cut short
        break;
      }
      reply.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  return reply;
}

}  // namespace mirbex::app::testing
