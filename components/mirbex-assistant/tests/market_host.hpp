#pragma once
// A loopback stand-in of the marketplace's static host: HTTPS on
// 127.0.0.1:443 with a certificate of a CA made at test time (trusted through
// SSL_CERT_FILE), relaying to a scripted plain server whose answers the test
// sets per path. The host binds port 443 only in a private network
// namespace: a test that needs it runs itself again inside one
// (`unshare -rn`), and its verdict is that run's.
//
// Catalogs are signed with keys made at test time.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/package/testing/catalog_documents.hpp"

namespace market_testing {

namespace fs = std::filesystem;

// True inside the private run of a test: a user and network namespace of
// its own with the loopback up, where 127.0.0.1:443 is free for the host.
// Outside one the port is never bound (it may be the machine's).
bool in_private_network();
// Whether this machine lets an unprivileged user make such a run.
bool private_network_available();
// Runs the current test again in a private run; its exit status (0: passed).
int rerun_in_private_network();

// Every test that needs the stand-in host starts with this.
#define MARKET_HOST_TEST()                                                               \
  if (!::market_testing::in_private_network()) {                                         \
    if (!::market_testing::private_network_available())                                  \
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)"; \
    ASSERT_EQ(::market_testing::rerun_in_private_network(), 0) << "the private run";     \
    return;                                                                              \
  }

// One scripted answer: raw bytes written whole (status line, headers, body),
// or a handler that writes them itself.
using Answer = std::function<void(mirbex::http::testing::ScriptedConnection&)>;

Answer ok_body(std::string body, bool with_length = true);
Answer status_only(int status, std::string extra_headers = "");
Answer redirect_to(std::string location, int status = 302);

class MarketHost {
 public:
  explicit MarketHost(const fs::path& folder);

  // The answer for a path ("/catalog/v1/catalog.json"); 404 for the others.
  void set(const std::string& path, Answer answer);
  void set_body(const std::string& path, std::string body) { set(path, ok_body(std::move(body))); }
  std::size_t requests_for(const std::string& path) const;
  std::size_t request_count() const { return backend_.request_count(); }
  const mirbex::http::testing::TestCa& ca() const { return ca_; }

 private:
  mirbex::http::testing::TestCa ca_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  mirbex::http::testing::ScriptedServer backend_;
  mirbex::http::testing::TlsFront front_;
};

// A signed catalog chain: a root key in the trust root, a signer key in the
// certificate; envelopes of any catalog fields.
struct Signer {
  mirbex::package::testing::TestKey root = mirbex::package::testing::TestKey::generate();
  mirbex::package::testing::TestKey signer = mirbex::package::testing::TestKey::generate();
  mirbex::package::testing::CertFields cert{};

  std::string trust_root(std::string brand = "mirbex") const;
  std::string envelope(const mirbex::package::testing::CatalogFields& catalog) const;
};

// The text of a marketplace configuration file.
std::string config_text(const std::string& trust_root, const std::string& base = "https://127.0.0.1",
                        const std::string& hosts = R"(["127.0.0.1"])");

}  // namespace market_testing
