/*
 * Serves scripted HTTPS answers and builds the signed catalogs, packages and configuration text
 * that go with them. A request enters through the TLS front, reaches the plain server behind it
 * and is answered from a map keyed by request target. Publishing fills that map with package bytes
 * and then with a catalog describing them, signed through the root and signer keys. Tests may
 * change the map while requests are running, so a mutex guards it.
 */
#include "mirbex/assistant/testing/market_host.hpp"

#include <chrono>

#include "mirbex/package/catalog.hpp"
#include "mirbex/package/json.hpp"

namespace market_testing {

using namespace mirbex::package;
using namespace mirbex::package::testing;

// The body is kept in the returned function, so one answer can serve many requests. Without a
// length header, only the closing of the connection marks the end of the body.
Answer ok_body(std::string body, bool with_length) {
  return [body = std::move(body), with_length](mirbex::http::testing::ScriptedConnection& conn) {
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\nconnection: close\r\n";
    if (with_length) head += "content-length: " + std::to_string(body.size()) + "\r\n";
    conn.send(head + "\r\n");
    conn.send(body);
  };
}

// Extra headers are inserted as they are, so each one must bring its own "\r\n", as the location
// header of a redirect does.
Answer status_only(int status, std::string extra_headers) {
  return [status, extra_headers = std::move(extra_headers)](mirbex::http::testing::ScriptedConnection& conn) {
    conn.send("HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers +
              "content-length: 0\r\nconnection: close\r\n\r\n");
  };
}

Answer redirect_to(std::string location, int status) {
  return status_only(status, "location: " + location + "\r\n");
}

// The members are built in declaration order: the map and mutex exist before the server whose
// handler uses them, and the server exists before the front that asks for its port.
MarketHost::MarketHost(const fs::path& folder)
    : ca_(folder),
      backend_([this](const mirbex::http::testing::RecordedRequest& req,
                      mirbex::http::testing::ScriptedConnection& conn) {
        // The answer is copied under the lock and run after it is released, so a slow answer does
        // not block set() or other requests, and replacing it meanwhile does not disturb this run.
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
      }),
      front_(ca_, backend_.port(), 443) {}

void MarketHost::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::size_t MarketHost::requests_for(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : backend_.requests()) n += r.target == path ? 1 : 0;
  return n;
}

std::string Signer::trust_root(std::string brand) const { return trust_root_text({&root}, std::move(brand)); }

// The root key signs the certificate that carries the signer key, and the signer key signs the
// catalog. The certificate fields are read at this call, so they must be set before it.
std::string Signer::envelope(const CatalogFields& catalog) const {
  const auto cert_token = make_jws(root, "vqj-market-cert+jws", to_jcs(cert_json(cert, signer)));
  const auto catalog_token = make_jws(signer, "vqj-market-catalog+jws", to_jcs(catalog_json(catalog)));
  return envelope_text(cert_token, catalog_token);
}

namespace {
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string assistant_package(const std::string& id, const std::string& version, const std::string& rule,
                              std::vector<std::string> locales, std::optional<Avatar> avatar) {
  // The id and version go into the JSON text unescaped, so they must not hold quotes or
  // backslashes.
  const std::string manifest = R"({"schemaVersion":1,"kind":"assistant","id":")" + id + R"(","version":")" +
                               version + R"(","name":{"en-US":"Writer )" + version +
                               R"("},"author":{"id":"acme","name":"Acme"}})";
  auto parsed = parse_manifest(manifest);
  if (!parsed) return {};
  std::vector<std::pair<std::string, std::string>> personas;
  personas.reserve(locales.size());
  for (const auto& l : locales) personas.emplace_back(l, rule + " (" + l + ")\n");
  return write_assistant_package(*parsed, personas, avatar).value_or("");
}

std::string png_of(std::uint32_t width, std::uint32_t height) {
  // The length 16 is given because the literal holds zero bytes, where a plain C string would end.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    // Sizes are written high byte first: 256 becomes 00 00 01 00.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return b + std::string(17, '\0');
}

void publish(MarketHost& host, Signer& signer, std::int64_t sequence, const std::vector<Listed>& items,
             JsonArray revoked, std::int64_t expires_in) {
  CatalogFields fields;
  const auto now = unix_now();
  fields.sequence = sequence;
  fields.min_client_version = "0.0.1";
  fields.issued_at = now - 100;
  fields.expires_at = now + expires_in;
  // Only the given items may be listed, whatever entries the fields start with.
  fields.entries.clear();
  for (const auto& item : items) {
    const std::string path = "p/" + item.id + "-" + item.version + ".zip";
    auto entry = entry_json(item.id, item.version);
    // Hash and size come from the same bytes that are served below. The catalog's path has no
    // leading slash, while the host's key needs one.
    entry = with_member(entry, "package",
                        Json(JsonObject{{"sha256", Json(sha256_hex(item.bytes))},
                                        {"size", Json(static_cast<std::int64_t>(item.bytes.size()))},
                                        {"path", Json(path)}}));
    fields.entries.push_back(entry);
    host.set_body("/" + path, item.bytes);
  }
  fields.revoked = std::move(revoked);
  // The certificate starts 900 s before the catalog's issue time and lasts ten days, so with the
  // default expiry the catalog ends first. A negative expires_in gives a catalog that has already
  // expired.
  signer.cert.issued_at = now - 1000;
  signer.cert.expires_at = now + std::int64_t{10} * 86400;
  // The catalog goes in last, so a client that reads the new one finds its packages already
  // served.
  host.set_body(kCatalogPath, signer.envelope(fields));
}

// The base is put in quotes here, while hosts and trust_root must already be JSON text.
std::string config_text(const std::string& trust_root, const std::string& base, const std::string& hosts) {
  return R"({"schema_version":1,"static_base":")" + base + R"(","download_hosts":)" + hosts +
         R"(,"trust_root":)" + trust_root + "}";
}

}  // namespace market_testing
