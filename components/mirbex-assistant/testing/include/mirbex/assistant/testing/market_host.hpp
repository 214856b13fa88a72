#pragma once
// A loopback stand-in of the marketplace's static host: HTTPS on
// 127.0.0.1:443 with a certificate of a CA made at test time (trusted through
// SSL_CERT_FILE), relaying to a scripted plain server whose answers the test
// sets per path. It binds port 443, so it runs only in a private network
// namespace (`unshare -rn`, mirbex/common/testing/private_network.hpp): a
// program that needs it runs itself again inside one.
//
// Catalogs are signed with keys made at test time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/testing/catalog_documents.hpp"

namespace market_testing {

namespace fs = std::filesystem;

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

// The catalog's path on the host.
inline constexpr const char* kCatalogPath = "/catalog/v1/catalog.json";

// An assistant package: name "Writer <version>", author "acme", one persona
// per locale whose text is "<rule> (<locale>)\n"; empty when it cannot be made.
std::string assistant_package(const std::string& id, const std::string& version, const std::string& rule,
                              std::vector<std::string> locales = {"en-US", "zh-CN"},
                              std::optional<mirbex::package::Avatar> avatar = std::nullopt);

// The head of a PNG image of that size (what the package check reads of an
// avatar).
std::string png_of(std::uint32_t width, std::uint32_t height);

// One listed item: its id, version and package bytes.
struct Listed {
  std::string id;
  std::string version;
  std::string bytes;
};

// Serves, signed by `signer` (its certificate valid from now on), a catalog
// of `sequence` issued 100 s ago and expiring in `expires_in` s that lists
// `items`, each package at "/p/<id>-<version>.zip", and revokes `revoked`.
// Any client version may install from it.
void publish(MarketHost& host, Signer& signer, std::int64_t sequence, const std::vector<Listed>& items,
             mirbex::package::JsonArray revoked = {}, std::int64_t expires_in = 86400);

// The text of a marketplace configuration file.
std::string config_text(const std::string& trust_root, const std::string& base = "https://127.0.0.1",
                        const std::string& hosts = R"(["127.0.0.1"])");

}  // namespace market_testing
