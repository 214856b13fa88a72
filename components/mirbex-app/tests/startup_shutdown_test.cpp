// The in-process server's start-up log (what each step says, under which
// logger) and its shutdown (every background loop of the routes ends with
// the services).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "commands/cmd_server.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::common::testing::LogCapture;

namespace startup_shutdown_test {

std::vector<std::string> without_elapsed(const std::vector<std::string>& lines) {
  static const std::regex field(" elapsed_ms=[0-9]+");
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(std::regex_replace(line, field, ""));
  return out;
}

// The data layer's lines carry the start-up environment's logger (the
// built-in skills' clean-up its own), and the state build and the router
// assembly log no step that did nothing.
TEST(StartupLog, LinesSayWhatRanUnderTheirLoggers) {
  LogCapture data_layer({"mirbex_core::bootstrap::environment", "mirbex_core::bootstrap::builtin_skills"},
                        spdlog::level::info, "%n: %v");
  LogCapture router({"mirbex_app::router::state", "mirbex_app::router::routes"});
  std::filesystem::path data;
  InProcessServer server([&data](AppConfig& config) {
    data = config.data_dir;
    std::filesystem::create_directories(data);
    std::ofstream(data / "tmp") << "a file where a stale folder was";
  });
  // The built-in skills and the database are written side by side: the
  // database's first line comes anywhere beside the skills' two, which keep
  // their order, and the end of both is said last.
  const std::string opening = "mirbex_core::bootstrap::environment: Initializing database at " +
                              (data / "mirbex-backend.db").string();
  auto data_lines = without_elapsed(data_layer.lines());
  const auto opened = std::find(data_lines.begin(), data_lines.end(), opening);
  ASSERT_NE(opened, data_lines.end()) << opening;
  data_lines.erase(opened);
  EXPECT_EQ(data_lines,
            (std::vector<std::string>{
                "mirbex_core::bootstrap::builtin_skills: failed to clean up stale data dir entry path=" +
                    (data / "tmp").string() + " error=not a folder; left in place",
                "mirbex_core::bootstrap::environment: startup: builtin skills materialized",
                "mirbex_core::bootstrap::environment: startup: database initialized",
            }));
  const auto lines = without_elapsed(router.lines());
  for (const char* ran : {"startup: cron state initialized", "startup: extension states built",
                          "startup: extension registry initialized"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ran), 1) << ran;
  }
  for (const char* idle : {"startup: channel state built", "startup: agent service built",
                           "startup: channel orchestrator spawned"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), idle), 0) << idle;
  }
  // The guide server takes its services where the team module builds them.
  const auto team = std::find(lines.begin(), lines.end(), "startup: module state phase started phase=team");
  const auto injected = std::find(team, lines.end(), "startup: guide MCP service injected");
  const auto built = std::find(team, lines.end(), "startup: module state phase completed phase=team");
  ASSERT_NE(built, lines.end());
  EXPECT_LT(injected, built);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "startup: guide MCP service injected"), 1);
}

// The event bridge and the rate limiters' clean-up loops run in the
// container's task group (the file watcher's loop in the file module's own);
// stopping the server ends them within the group's limit, leaving nothing
// running and nobody reading the event bus.
TEST(Shutdown, EndsTheEventBridgeAndTheRateLimiterLoops) {
  LogCapture overruns({"mirbex_common::task", "mirbex_app::services"}, spdlog::level::warn);
  InProcessServer server;
  auto& services = server.app().services();
  // Once the start-up sweeps are done: the bridge and the three limiters'
  // loops (by name: what other modules and services add runs elsewhere).
  const auto running = [&] {
    auto names = services.tasks().running_names();
    return std::count(names.begin(), names.end(), "event-bridge") == 1 &&
           std::count(names.begin(), names.end(), "rate-limit-cleanup") == 3 &&
           std::count(names.begin(), names.end(), "engine-session-sweep") == 0 &&
           std::count(names.begin(), names.end(), "skill-link-sweep") == 0;
  };
  EXPECT_TRUE(mirbex::common::testing::wait_until(running)) << services.tasks().running();
  EXPECT_TRUE(services.event_bus()->has_direct_sink());
  server.stop();
  EXPECT_EQ(services.tasks().running(), 0u);
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return !services.event_bus()->has_direct_sink(); }));
  EXPECT_TRUE(overruns.lines().empty()) << overruns.text();
}

}  // namespace startup_shutdown_test
