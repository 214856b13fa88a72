#include "market_host.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "mirbex/package/json.hpp"

namespace market_testing {

using namespace mirbex::package;
using namespace mirbex::package::testing;

bool in_private_network() { return std::getenv("MIRBEX_MARKET_PRIVATE_RUN") != nullptr; }

int rerun_in_private_network() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const auto self = fs::read_symlink("/proc/self/exe");
  const std::string command =
      "MIRBEX_MARKET_PRIVATE_RUN=1 unshare -rn sh -c 'ip link set lo up && exec \"$0\" --gtest_filter=" +
      name + "' '" + self.string() + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TestCa::TestCa(fs::path folder) : dir(std::move(folder)) {
  fs::create_directories(dir);
  const std::string script =
      "set -e; cd '" + dir.string() +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=test-ca "
      "-keyout ca.key -out ca.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem 2>/dev/null";
  if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
}

Answer ok_body(std::string body, bool with_length) {
  return [body = std::move(body), with_length](mirbex::http::testing::ScriptedConnection& conn) {
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nconnection: close\r\n";
    if (with_length) head += "content-length: " + std::to_string(body.size()) + "\r\n";
    conn.send(head + "\r\n");
    conn.send(body);
  };
}

Answer status_only(int status, std::string extra_headers) {
  return [status, extra_headers = std::move(extra_headers)](mirbex::http::testing::ScriptedConnection& conn) {
    conn.send("HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers +
              "content-length: 0\r\nconnection: close\r\n\r\n");
  };
}

Answer redirect_to(std::string location, int status) {
  return status_only(status, "location: " + location + "\r\n");
}

MarketHost::MarketHost(const fs::path& folder)
    : ca_(folder),
      backend_([this](const mirbex::http::testing::RecordedRequest& req,
                      mirbex::http::testing::ScriptedConnection& conn) {
        Answer answer;
        {
          std::lock_guard lock(mutex_);
          const auto it = answers_.find(req.target);
          if (it != answers_.end()) answer = it->second;
        }
        if (answer) {
          answer(conn);
        } else {
          status_only(404)(conn);
        }
      }) {
  // A client that gives up mid-body (a cap, a time limit) closes its end
  // while the relay still writes: that must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx_, ca_.cert_file().c_str());
  SSL_CTX_use_PrivateKey_file(ctx_, ca_.key_file().c_str(), SSL_FILETYPE_PEM);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(443);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind 127.0.0.1:443");
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

MarketHost::~MarketHost() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  {
    std::lock_guard hold(live_mutex_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

void MarketHost::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::size_t MarketHost::requests_for(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : backend_.requests()) n += r.target == path ? 1 : 0;
  return n;
}

void MarketHost::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard hold(live_mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    live_.push_back(fd);
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

void MarketHost::relay(int client) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, client);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(backend_.port());
  {
    std::lock_guard hold(live_mutex_);
    live_.push_back(backend);
  }
  if (SSL_accept(ssl) == 1 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[16384];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) break;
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
  std::lock_guard hold(live_mutex_);
  std::erase_if(live_, [&](int fd) { return fd == client || fd == backend; });
  ::close(backend);
  ::close(client);
}

std::string Signer::trust_root(std::string brand) const { return trust_root_text({&root}, std::move(brand)); }

std::string Signer::envelope(const CatalogFields& catalog) const {
  const auto cert_token = make_jws(root, "vqj-market-cert+jws", to_jcs(cert_json(cert, signer)));
  const auto catalog_token = make_jws(signer, "vqj-market-catalog+jws", to_jcs(catalog_json(catalog)));
  return envelope_text(cert_token, catalog_token);
}

std::string config_text(const std::string& trust_root, const std::string& base, const std::string& hosts) {
  return R"({"schema_version":1,"static_base":")" + base + R"(","download_hosts":)" + hosts +
         R"(,"trust_root":)" + trust_root + "}";
}

}  // namespace market_testing
