#include "market_host.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/package/json.hpp"

namespace market_testing {

using namespace mirbex::package;
using namespace mirbex::package::testing;

bool in_private_network() { return mirbex::common::testing::in_private_network(); }

bool private_network_available() { return mirbex::common::testing::private_network_available(); }

int rerun_in_private_network() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return mirbex::common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." +
                                                           info->name());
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
