// The remote-control service assembled for real over a relay of our own:
// start sets up the link, the channels, the pairing window and the
// dispatcher once; shutdown closes the commit sections, waits for the open
// ones, flushes the audit, and tells how many were left.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/service.hpp"
#include "relay_standin.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using testing::RelayScript;
using testing::RelaySide;

const std::string kServiceKey = "service-lifecycle-key-0123456789-abcdefgh";

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  ServiceLifecycleTest() {
    env.set("SSL_CERT_FILE", ca.ca_file().string());
    RelayScript script;
    script.after_hello = [](RelaySide& relay) {
      relay.answer_requests([](const Json& request) { return RelaySide::ok(request); });
    };
    relay.emplace(script);
    front.emplace(ca, relay->port());
  }
  std::shared_ptr<TunnelService> service(std::optional<std::string> host) {
    common::DataKey key{};
    key.fill(5);
    TunnelConfig config{"1.2.3-beta+5", std::move(host), AdminToken::create(kServiceKey), key};
    return TunnelService::create(std::move(config), db.repo(), nullptr, rt.executor());
  }
  std::string address() const { return "localhost:" + std::to_string(front->port()); }

  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-tunnel-lifecycle"};
  http::testing::TestCa ca{dir.path / "ca", "localhost"};
  common::testing::ScopedEnv env;
  std::optional<testing::RelayStandIn> relay;
  std::optional<http::testing::TlsFront> front;
  testing::TunnelDb db;
};

// A complete remote interface: one method for each remote method.
rpc::RemoteParts complete_parts() {
  rpc::RemoteParts parts;
  for (const auto& spec : rpc::builtin::remote_specs())
    parts.methods.push_back(std::make_shared<rpc::Missing>(spec));
  return parts;
}

TEST_F(ServiceLifecycleTest, StartSetsRemoteControlUpOnceAndHandsTheRemotePartsOver) {
  auto tunnel = service(address());
  EXPECT_EQ(tunnel->version(), "1.2.3-beta+5");
  // The device streams are there before start; their push notices come with it.
  ASSERT_NE(tunnel->streams(), nullptr);
  EXPECT_EQ(tunnel->streams()->push(), nullptr);
  auto first = asio::co_spawn(rt.context(), tunnel->start({nullptr, complete_parts()}), asio::use_future);
  auto second = asio::co_spawn(rt.context(), tunnel->start(), asio::use_future);
  first.get();
  second.get();
  ASSERT_TRUE(tunnel->is_running());
  EXPECT_TRUE(tunnel->pairing());
  EXPECT_TRUE(tunnel->channels());
  EXPECT_TRUE(tunnel->dispatcher());
  EXPECT_NE(tunnel->streams()->push(), nullptr);
  // The first start with a record took it for good: a later one's is
  // dropped, and told.
  {
    common::testing::LogCapture log("mirbex_tunnel", spdlog::level::err);
    rt.block_on(tunnel->start({nullptr, rpc::RemoteParts{}}));
    EXPECT_EQ(log.count("remote control was started twice"), 1) << log.text();
  }
  rt.block_on(tunnel->shutdown());
  // No commit section begins after shutdown.
  EXPECT_FALSE(rt.block_on(rpc::Tally::enter(tunnel->dispatcher()->sections())));
}

// The remote methods may come in any order; each one once, none missing.
TEST_F(ServiceLifecycleTest, TheRemoteMethodsAreTakenInAnyOrderButEachOnce) {
  struct Case {
    const char* name;
    std::function<void(rpc::RemoteParts&)> change;
    int refused;
  };
  const std::vector<Case> cases = {
      {"reversed", [](rpc::RemoteParts& p) { std::reverse(p.methods.begin(), p.methods.end()); }, 0},
      {"one twice", [](rpc::RemoteParts& p) { p.methods.back() = p.methods.front(); }, 1},
      {"one missing", [](rpc::RemoteParts& p) { p.methods.back() = nullptr; }, 1},
  };
  for (const auto& c : cases) {
    auto tunnel = service(address());
    rpc::RemoteParts parts = complete_parts();
    c.change(parts);
    common::testing::LogCapture log("mirbex_tunnel", spdlog::level::err);
    rt.block_on(tunnel->start({nullptr, std::move(parts)}));
    EXPECT_TRUE(tunnel->is_running()) << c.name;
    EXPECT_EQ(log.count("the remote interface handed over is incomplete"), c.refused) << c.name << log.text();
    rt.block_on(tunnel->shutdown());
  }
}

TEST_F(ServiceLifecycleTest, WithoutARelayStartDoesNothingAndShutdownReturns) {
  auto tunnel = service(std::nullopt);
  rt.block_on(tunnel->start({nullptr, rpc::RemoteParts{}}));
  EXPECT_FALSE(tunnel->is_running());
  EXPECT_FALSE(tunnel->pairing());
  // The record was taken all the same, unused.
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::err);
  rt.block_on(tunnel->start({nullptr, rpc::RemoteParts{}}));
  EXPECT_EQ(log.count("remote control was started twice"), 1) << log.text();
  rt.block_on(tunnel->shutdown());
}

TEST_F(ServiceLifecycleTest, AnIncompleteRemoteInterfaceIsRefusedAtStartAndTheTunnelsOwnMethodsServe) {
  auto tunnel = service(address());
  rpc::RemoteParts parts = complete_parts();
  parts.methods.pop_back();
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::err);
  rt.block_on(tunnel->start({nullptr, std::move(parts)}));
  EXPECT_TRUE(tunnel->is_running());
  EXPECT_EQ(log.count("the remote interface handed over is incomplete"), 1) << log.text();
  rt.block_on(tunnel->shutdown());
}

TEST_F(ServiceLifecycleTest, ShutdownTellsOfACommitSectionStillOpen) {
  auto tunnel = service(address());
  rt.block_on(tunnel->start());
  ASSERT_TRUE(tunnel->is_running());
  auto open = rt.block_on(rpc::Tally::enter(tunnel->dispatcher()->sections()));
  ASSERT_TRUE(open);
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::warn);
  rt.block_on(tunnel->shutdown());
  EXPECT_EQ(log.count("writes for devices were still being committed when the wait for them ended left=1"), 1)
      << log.text();
  open.reset();
}

}  // namespace
}  // namespace mirbex::tunnel
