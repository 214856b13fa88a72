// Hostile and broken clients of a team MCP server, while an agent is served:
// a thousand idle connections, a frame begun and never finished, replies
// never read, no authentication, too many connections, descriptors
// exhausted, and stopping the server under open connections.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>

#include "mcp_test_support.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/team/mcp/server.hpp"
#include "mirbex/team/scheduler.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using common::testing::wait_until;
using testing::McpTestClient;

class TeamMcpHostileTest : public ::testing::Test {
 protected:
  void start(mcp::TeamMcpServerLimits limits) {
    auto mailbox = std::make_shared<Mailbox>(db.repository);
    auto board = std::make_shared<TaskBoard>(db.repository);
    TeamAgent lead;
    lead.slot_id = "lead";
    lead.name = "Lead";
    lead.role = TeammateRole::Lead;
    lead.backend = "claude";
    scheduler =
        std::make_shared<TeammateManager>("t1", std::vector<TeamAgent>{lead}, mailbox, board, events, "u1");
    token = tokens->issue("lead");
    auto started = mcp::TeamMcpServer::start({.slot_tokens = tokens,
                                              .team_id = "t1",
                                              .scheduler = scheduler,
                                              .events = events,
                                              .service = {},
                                              .executor = runtime.executor(),
                                              .limits = limits});
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  void TearDown() override {
    if (!server) return;
    runtime.block_on(server->stop());
    EXPECT_EQ(server->running_tasks(), 0u);
    EXPECT_EQ(server->open_connections(), 0u);
  }

  // An agent gets its answer.
  void expect_served(std::uint64_t id) {
    McpTestClient agent(server->port());
    ASSERT_TRUE(agent.initialize(1, "lead", token).contains("result"));
    auto [text, is_error] = agent.tool(id, "team_members", Json::object());
    EXPECT_FALSE(is_error) << text;
    EXPECT_NE(text.find("\"slot_id\": \"lead\""), std::string::npos) << text;
  }

  common::async::Runtime runtime{2};
  testing::TeamDatabase db;
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<SlotTokens> tokens = std::make_shared<SlotTokens>();
  std::shared_ptr<TeammateManager> scheduler;
  std::shared_ptr<mcp::TeamMcpServer> server;
  std::string token;
};

TEST_F(TeamMcpHostileTest, AThousandIdleConnectionsDoNotLockTheAgentOut) {
  mcp::TeamMcpServerLimits limits;
  limits.max_unauthenticated = 32;
  start(limits);
  std::vector<std::unique_ptr<McpTestClient>> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<McpTestClient>(server->port()));
  expect_served(2);
  // The oldest idle ones were dropped for newer ones: few are kept.
  EXPECT_TRUE(wait_until([&] { return server->open_connections() <= limits.max_unauthenticated + 1; }));
  EXPECT_TRUE(idle.front()->closed_by_server());
  expect_served(3);
}

TEST_F(TeamMcpHostileTest, SlowAndSilentClientsAreClosedWhileOthersAreServed) {
  mcp::TeamMcpServerLimits limits;
  limits.auth_time_limit = std::chrono::milliseconds(300);
  limits.frame_idle_limit = std::chrono::milliseconds(300);
  start(limits);
  common::testing::LogCapture log("mirbex_team::mcp::server", spdlog::level::warn);

  McpTestClient silent(server->port());  // never authenticates
  McpTestClient half(server->port());
  ASSERT_TRUE(half.initialize(1, "lead", token).contains("result"));
  half.send_raw(testing::frame_of(std::string(1000, 'x')).substr(0, 500));  // half a frame
  McpTestClient deaf(server->port());  // sends requests, never reads a reply
  ASSERT_TRUE(deaf.initialize(1, "lead", token).contains("result"));
  const std::string list = testing::frame_of(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += list;
  deaf.send_raw(burst);

  expect_served(2);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 0; }));
  EXPECT_TRUE(log.contains("reason=not authenticated in time"));
  EXPECT_TRUE(log.contains("reason=frame left unfinished"));
  EXPECT_TRUE(log.contains("reason=reply not read"));
  expect_served(3);
}

TEST_F(TeamMcpHostileTest, ConnectionsOverTheLimitAreClosedOnAccept) {
  mcp::TeamMcpServerLimits limits;
  limits.max_connections = 3;
  start(limits);
  std::vector<std::unique_ptr<McpTestClient>> agents;
  for (int i = 0; i < 3; ++i) {
    agents.push_back(std::make_unique<McpTestClient>(server->port()));
    ASSERT_TRUE(agents.back()->initialize(1, "lead", token).contains("result"));
  }
  McpTestClient extra(server->port());
  EXPECT_TRUE(extra.closed_by_server());
  agents.pop_back();
  EXPECT_TRUE(wait_until([&] { return server->open_connections() == 2; }));
  expect_served(2);
}

// One slot holding its most connections: its next "initialize" is refused
// with a text the agent reads and the connection closed; the other slot (the
// lead) is served; a connection given back makes room again.
TEST_F(TeamMcpHostileTest, OneSlotHoldsAtMostItsConnectionsAndTheLeadIsStillServed) {
  mcp::TeamMcpServerLimits limits;
  limits.max_connections = 64;
  start(limits);
  const std::string mate_token = tokens->issue("mate");
  std::vector<std::unique_ptr<McpTestClient>> held;
  for (std::size_t i = 0; i < limits.max_connections_per_slot; ++i) {
    held.push_back(std::make_unique<McpTestClient>(server->port()));
    ASSERT_TRUE(held.back()->initialize(1, "mate", mate_token).contains("result")) << "connection " << i;
  }
  McpTestClient over(server->port());
  const Json refused = over.initialize(1, "mate", mate_token);
  EXPECT_EQ(common::json::to_text(refused),
            R"({"error":{"code":-32600,"message":"Too many open connections for slot 'mate' (limit 8); close )"
            R"(one before opening another"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(over.closed_by_server());
  expect_served(2);
  // Still held: the first of them answers.
  auto [text, is_error] = held.front()->tool(2, "team_members", Json::object());
  EXPECT_FALSE(is_error) << text;

  // The refused one and the lead's are gone: only the slot's are open.
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == held.size(); }));
  held.pop_back();
  ASSERT_TRUE(wait_until([&] { return server->open_connections() == held.size(); }));
  McpTestClient again(server->port());
  EXPECT_TRUE(again.initialize(1, "mate", mate_token).contains("result"));
}

// A clock the test moves: steady time plus an offset.
struct MovedClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [offset = offset] {
      return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(offset->load());
    };
  }
  void advance(std::chrono::steady_clock::duration by) const { offset->fetch_add(by.count()); }
};

// An authenticated connection that waits for its next request past the idle
// limit is closed; short of it, it is served. The limit runs on the test's
// clock, never slept through.
TEST_F(TeamMcpHostileTest, IdleAuthenticatedConnectionsAreClosedOnTheServersClock) {
  MovedClock moved;
  mcp::TeamMcpServerLimits limits;
  limits.clock = moved.clock();
  limits.watch_period = std::chrono::milliseconds(1);
  start(limits);
  common::testing::LogCapture log("mirbex_team::mcp::server", spdlog::level::warn);
  McpTestClient agent(server->port());
  ASSERT_TRUE(agent.initialize(1, "lead", token).contains("result"));
  moved.advance(limits.idle_limit - std::chrono::seconds(1));
  auto [text, is_error] = agent.tool(2, "team_members", Json::object());
  EXPECT_FALSE(is_error) << text;
  // The answered call started the wait anew: the same span again is short of
  // the limit.
  moved.advance(limits.idle_limit - std::chrono::seconds(1));
  auto second = agent.tool(3, "team_members", Json::object());
  EXPECT_FALSE(second.second) << second.first;
  moved.advance(limits.idle_limit + std::chrono::seconds(1));
  EXPECT_TRUE(agent.closed_by_server());
  EXPECT_TRUE(wait_until([&] { return log.contains("reason=idle"); }));
  expect_served(4);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(TeamMcpHostileTest, ExhaustedDescriptorsPauseTheAcceptLoopAndItRecovers) {
  mcp::TeamMcpServerLimits limits;
  limits.accept_pause = std::chrono::milliseconds(50);
  start(limits);
  common::testing::LogCapture log("mirbex_team::mcp::server", spdlog::level::err);
  // Sockets made before the limit is lowered; connected after it.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io);
    clients.back().open(boost::asio::ip::tcp::v4());
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = open_descriptors();  // the directory walk itself took one
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto began = std::chrono::steady_clock::now();
  for (auto& c : clients) c.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
  const bool failing = wait_until([&] { return server->accept_failures() >= 4; });
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const auto failures = server->accept_failures();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failing);
  // Paused between attempts, never spinning; logged once for the run.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_LT(failures, 100U);
  EXPECT_EQ(log.count("Accept error: "), 1);
  EXPECT_TRUE(wait_until([&] { return server->open_connections() >= 3; }));
  expect_served(2);
}

TEST_F(TeamMcpHostileTest, StopEndsTheListenerAndTheConnections) {
  start({});
  McpTestClient agent(server->port());
  ASSERT_TRUE(agent.initialize(1, "lead", token).contains("result"));
  const auto port = server->port();
  EXPECT_EQ(common::json::to_text(events->take().front().data),
            fmt::format(R"({{"phase":"tcp_ready","port":{},"slot_id":"","team_id":"t1"}})", port));
  // Once the stop has returned, nothing of the server runs: no accept loop
  // (the port is closed), no connection.
  runtime.block_on(server->stop());
  EXPECT_EQ(server->running_tasks(), 0u);
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_FALSE(common::testing::loopback_port_open(port));
  EXPECT_TRUE(agent.closed_by_server());
}

}  // namespace
}  // namespace mirbex::team
