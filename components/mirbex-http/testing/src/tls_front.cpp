/*
 * Puts TLS in front of a plain loopback port, with a throwaway certificate authority made by the
 * openssl command line tool. An accept thread starts one relay thread per client, which does the
 * handshake, connects to the backend and copies bytes both ways until either side ends. The mutex
 * guards the list of open descriptors and the relay count, through which the destructor wakes the
 * relays and settled() judges whether work is left.
 */
#include "mirbex/http/testing/tls_front.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "accept_loop.hpp"

namespace mirbex::http::testing {

// Creates the folder, a CA and a server certificate signed by it. Capital letters in dns_name are
// refused too, and an empty name is allowed.
TestCa::TestCa(std::filesystem::path folder, const std::string& dns_name) : dir(std::move(folder)) {
  std::filesystem::create_directories(dir);
  // A name of letters, digits, dots and hyphens only: it goes into a shell line.
  for (char c : dns_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!plain) throw std::invalid_argument("TestCa: not a plain DNS name");
  }
  const std::string names = dns_name.empty() ? "IP:127.0.0.1" : "IP:127.0.0.1,DNS:" + dns_name;
  // Runs inside sh -c "...", so the script itself quotes with single quotes only. With set -e the
  // first failing step ends it with a nonzero status, which becomes the exception below.
  const std::string script =
      "set -e; cd '" + dir.string() +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=test-ca "
      "-keyout ca.key -out ca.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr 2>/dev/null; "
      "printf 'subjectAltName=" +
      names +
      "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem 2>/dev/null";
  if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
}

TlsFront::TlsFront(const TestCa& ca, std::uint16_t backend_port, std::uint16_t listen_port)
    : backend_port_(backend_port) {
  // Process-wide: SSL_write() and write() in relay() pass no MSG_NOSIGNAL, so a peer that has gone
  // would otherwise end the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, ca.cert_file().c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file().c_str(), SSL_FILETYPE_PEM);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With listen_port 0 the kernel picks the port, and getsockname() below reads it back into
  // port_.
  addr.sin_port = htons(listen_port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot bind the TLS front's port");
  }
  ::listen(listen_fd_, 64);
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard hold(mutex_);
    // Wakes relays blocked in poll(), which waits without a time limit, or in a read.
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, which relay() takes at its end; the context goes last because relays
  // make their SSL objects from it.
  for (auto& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

void TlsFront::accept_loop() {
  accept_under_lock(listen_fd_, stopping_, mutex_, workers_, ended_, [this](int fd) {
    live_.push_back(fd);
    ++relays_;
    return std::thread([this, fd] { relay(fd); });
  });
}

// Serves one client on one thread for both directions. The end of either side ends the whole
// relay, so a half-closed connection is not carried on.
void TlsFront::relay(int client) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, client);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(backend_port_);
  {
    std::lock_guard hold(mutex_);
    live_.push_back(backend);
  }
  // The front adds no wait of its own: what it reads leaves at once, however
  // small (no Nagle's algorithm against the peer's delayed acknowledgement).
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (SSL_accept(ssl) == 1 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16384];
    for (;;) {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() could
      // wait forever while they sit there; they are read first, without polling.
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) break;
        // An error or hang-up sets revents as well, and the read then returns 0 or less and ends
        // the relay. The backend is served before the client when both are ready.
        if (fds[1].revents != 0) {
          const ssize_t n = ::read(backend, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          continue;
        }
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(backend, buf, static_cast<size_t>(n)) != n) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  std::lock_guard hold(mutex_);
  // Taken off the list and closed under one lock, so that the destructor never shuts down a number
  // that has been reused.
  std::erase_if(live_, [&](int fd) { return fd == client || fd == backend; });
  ::close(backend);
  ::close(client);
  --relays_;
  ended_.push_back(std::this_thread::get_id());
}

// True once every accepted relay has ended and no connection waits to be accepted. An idle
// connection that is still open keeps this false.
bool TlsFront::settled() const {
  std::lock_guard hold(mutex_);
  pollfd waiting{listen_fd_, POLLIN, 0};
  return relays_ == 0 && ::poll(&waiting, 1, 0) == 0;
}

std::string TlsFront::describe() const {
  std::lock_guard hold(mutex_);
  return "the TLS front on port " + std::to_string(port_) + " relays " + std::to_string(relays_) +
         " connection(s)";
}

}  // namespace mirbex::http::testing
