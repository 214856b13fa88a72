#pragma once
// The in-process server of the remote-control tests: local mode with a
// local token, a management key and a relay address (a relay of our own
// behind the TLS front of the test CA, trusted through SSL_CERT_FILE), and
// the desktop client's requests to its management routes.
//
//   class MyTest : public TunnelInProcessTest {
//    protected:
//     MyTest() : TunnelInProcessTest("mirbex-my-test", kLocal, kKey) {}
//   };
//   start("localhost:" + std::to_string(front->port()));
//   const Json state = tunnel_data_of(send(RequestBuilder::get("/api/tunnel/state")));
//   const auto phone = add_phone(0x41);  // a phone stored as paired

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::testing {

// The "data" of an answer (null when there is none).
inline Json tunnel_data_of(const http::testing::Reply& reply) {
  auto parsed = common::json::parse(reply.body);
  if (!parsed || !parsed->contains("data")) return Json();
  return (*parsed)["data"];
}

// The refusal code of an answer ("" when there is none).
inline std::string tunnel_code_of(const http::testing::Reply& reply) {
  auto parsed = common::json::parse(reply.body);
  if (!parsed || !parsed->contains("code") || !(*parsed)["code"].is_string()) return "";
  return (*parsed)["code"].get<std::string>();
}

class TunnelInProcessTest : public ::testing::Test {
 protected:
  // `folder`: the name of the test's folder; `local`: the local token;
  // `key`: the management key the requests carry.
  TunnelInProcessTest(std::string folder_name, std::string local, std::string key)
      : folder(std::move(folder_name)), local_(std::move(local)), key_(std::move(key)) {
    env.set("SSL_CERT_FILE", ca.ca_file().string());
  }

  // (Re)starts the server with the relay address `relay` and the management
  // key `key` (none: not configured).
  void start(std::optional<std::string> relay, std::optional<std::string> key) {
    server.reset();
    server = std::make_unique<InProcessServer>([&](AppConfig& config) {
      config.data_dir = folder.path / "data";
      config.work_dir = folder.path / "work";
      config.local = true;
      config.local_token = LocalToken::create(local_);
      config.relay_host = relay;
      config.relay_executable = MIRBEX_CORE_BINARY;
      if (key) config.tunnel_admin_token = AdminToken::create(*key);
      config.tunnel_reset_limits = reset_limits;
    });
  }
  void start(std::optional<std::string> relay) { start(std::move(relay), key_); }
  // The server goes before the relay stand-ins of the test, whose links end
  // with it.
  void TearDown() override { server.reset(); }

  // A request as the desktop client sends it, with the management key.
  http::testing::Reply send(http::testing::RequestBuilder builder) const {
    return builder.header("Host", "127.0.0.1:" + std::to_string(server->port()))
        .header("x-mirbex-local-token", local_)
        .header("x-mirbex-tunnel-admin", key_)
        .send(server->port());
  }
  http::testing::Reply post(const std::string& path, const std::string& body = "") const {
    auto builder = http::testing::RequestBuilder::post(path);
    if (!body.empty()) builder.json(body);
    return send(std::move(builder));
  }

  std::shared_ptr<db::SqliteTunnelRepository> repo() const {
    return std::make_shared<db::SqliteTunnelRepository>(server->app().database());
  }
  // A phone stored as pending, or made active, with a key of `b`s.
  tunnel::DeviceId add_phone(std::uint8_t b, bool active = true) const {
    tunnel::Bytes32 key{};
    key.fill(b);
    tunnel::DeviceRegistry registry(repo(), server->app().services().data_key());
    common::async::Runtime rt(1);
    EXPECT_TRUE(rt.block_on(registry.add_pending(key, "Phone", "Phone", "ios", "1.0")));
    const auto id = tunnel::device_id_of(key);
    if (active) {
      EXPECT_TRUE(
          rt.block_on(registry.transition(id, tunnel::DeviceState::Pending, tunnel::DeviceState::Active)));
    }
    return id;
  }
  const std::string& local_token() const { return local_; }

  common::testing::TempDir folder;
  http::testing::TestCa ca{folder.path / "ca", "localhost"};
  common::testing::ScopedEnv env;
  std::unique_ptr<InProcessServer> server;
  // The limits of a reset's waits for the next start (none: the service's).
  std::shared_ptr<const tunnel::ResetLimits> reset_limits;

 private:
  std::string local_;
  std::string key_;
};

}  // namespace mirbex::app::testing
