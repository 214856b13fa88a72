#pragma once
// HTTPS for tests of outgoing clients: a CA and a certificate for 127.0.0.1
// (and a DNS name when one is given) made with the openssl program at test time (trusted by pointing
// SSL_CERT_FILE at ca_file()), and a TLS front on a loopback port that
// relays each connection to a plain backend port (a ScriptedServer, say).
// The front ignores SIGPIPE: a client that leaves mid-body must not end the
// test process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/http/testing/stand_in_group.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace mirbex::http::testing {

struct TestCa {
  std::filesystem::path dir;
  // `dns_name`, when given, is named by the certificate as well (for clients
  // that dial names only, such as "localhost").
  explicit TestCa(std::filesystem::path folder, const std::string& dns_name = {});
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir / "server.pem"; }
  std::filesystem::path key_file() const { return dir / "server.key"; }
};

class TlsFront : public SettlingStandIn {
 public:
  // Listens on 127.0.0.1:`listen_port` (0: any free port); throws when it cannot.
  TlsFront(const TestCa& ca, std::uint16_t backend_port, std::uint16_t listen_port = 0);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // No connection waits to be accepted and none is being relayed.
  bool settled() const override;
  std::string describe() const override;

 private:
  void accept_loop();
  void relay(int client);

  std::uint16_t backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  int relays_ = 0;  // accepted connections whose relay has not ended
  std::vector<int> live_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;  // the workers whose relay ended
};

}  // namespace mirbex::http::testing
