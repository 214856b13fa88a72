// The real executable stopped with SIGTERM while it is busy: a conversation
// turn running on an agent of our own (deaf_acp_agent.py, which started
// helpers of its own), an MCP connection test waiting on a stdio server that
// never answers, and the marketplace's timed refresh in its module's task
// group. The stop ends within its bound with exit code 0, nothing the server
// started still runs, and the log tells the order: the modules last built
// first, then the services last started first, then the last line.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/assistant/testing/market_host.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace shutdown_process_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
namespace common = mirbex::common;

// One line of the backend's log: its message and fields.
struct Logged {
  std::string message;
  Json fields;
};

std::vector<Logged> backend_log(const fs::path& data) {
  std::vector<Logged> out;
  std::istringstream lines(mirbex::app::testing::backend_log_text(data / "logs"));
  for (std::string line; std::getline(lines, line);) {
    const Json entry = json_of(line);
    if (!entry.is_object() || !entry["fields"].is_object()) continue;
    out.push_back({entry["fields"].value("message", ""), entry["fields"]});
  }
  return out;
}

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// `wanted` appears in `seen` in this order (other entries may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& seen,
                                    const std::vector<std::string>& wanted) {
  auto at = seen.begin();
  for (const auto& item : wanted) {
    at = std::find(at, seen.end(), item);
    if (at == seen.end()) {
      std::string all;
      for (const auto& s : seen) all += "\n  " + s;
      return ::testing::AssertionFailure() << "missing or out of order: " << item << "; logged:" << all;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ShutdownProcess, ATurnABusyMcpServerAndTheMarketRefreshEndWithinTheBoundInOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-shutdown-process");
  const auto tree = tmp.path / "tree";
  fs::create_directories(tree);
  fs::create_directories(tmp.path / "home");
  market_testing::Signer signer;
  const auto market = tmp.path / "market.json";
  std::ofstream(market) << market_testing::config_text(signer.trust_root());
  CoreServer server(tmp.path, {"HOME=" + (tmp.path / "home").string(),
                               "MIRBEX_MARKET_CONFIG=" + market.string(), "MIRBEX_MARKET_BRAND=mirbex"});
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A turn under way on an agent that started helpers.
  const Json agent = {{"name", "Tree agent"},
                      {"command", "/usr/bin/python3"},
                      {"args", Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py",
                                            (tree / "agent.pid").string(), tree.string()})},
                      {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());
  const auto id = server.create_conversation(
      Json{{"type", "acp"}, {"name", "busy"}, {"extra", {{"agent_id", agent_id}}}}.dump());
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, Json{{"content", "start your helpers"}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  ASSERT_TRUE(events.wait_for("message.stream", id, 60s).is_object());
  std::vector<pid_t> started;
  for (const char* name : {"agent", "child", "session", "daemon"}) {
    const auto file = tree / (std::string(name) + ".pid");
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) << name;
    started.push_back(pid_in(file));
  }

  // An MCP server that never answers, under a connection test.
  const auto mcp_pid_file = tmp.path / "mcp.pid";
  auto busy = hold_a_request_on_a_hung_mcp_server(server, mcp_pid_file);
  ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(mcp_pid_file) > 0; }, 60s));
  started.push_back(pid_in(mcp_pid_file));
  for (const pid_t pid : CoreServer::descendants(server.pid())) started.push_back(pid);

  // SIGTERM; exit code 0. None of the held peers ends by itself (the agent
  // ignores the cancel, its helpers and the MCP server sleep): the server
  // exiting at all shows that each of its stops ended what it waited for
  // at its own bound (the connection test holds the drain for its grace).
  server.stop();
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
  for (const pid_t pid : started)
    EXPECT_TRUE(common::testing::wait_process_gone(pid, 60000)) << pid << " still runs";

  const auto log = backend_log(server.data());
  std::vector<std::string> order;
  bool configured = false;
  for (const auto& line : log) {
    if (line.message == "marketplace: configured for this launch") configured = true;
    if (line.message == "shutdown: stopping") {
      order.push_back(line.fields.contains("module") ? "module " + line.fields.value("module", "")
                                                     : "service " + line.fields.value("service", ""));
    } else if (line.message == "conversation runtime shutdown prepared" ||
               line.message == "Server shut down gracefully") {
      order.push_back(line.message);
    }
    EXPECT_EQ(line.message.find("did not stop in time"), std::string::npos) << line.fields.dump();
    EXPECT_EQ(line.message.find("did not end in time"), std::string::npos) << line.fields.dump();
  }
  EXPECT_TRUE(configured) << "the marketplace (and so its timed refresh) was not set up";
  EXPECT_TRUE(in_order(
      order, {"module assets", "module mcp", "module conversation", "conversation runtime shutdown prepared",
              "module system", "module assistant", "service extension states", "service background tasks",
              "service conversation turns", "service idle agent scanner", "service agent process watches",
              "service ACP session sync", "service remote control", "service database",
              "Server shut down gracefully"}));
  // Every module stops before the first service.
  const auto first_service = std::find_if(order.begin(), order.end(),
                                          [](const std::string& s) { return s.starts_with("service "); });
  EXPECT_TRUE(std::none_of(first_service, order.end(),
                           [](const std::string& s) { return s.starts_with("module "); }));
}

}  // namespace shutdown_process_tests
