// The module state build and the router assembly: their logged steps, the
// event bridge and the chat plugin restore they start.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "router/create_router.hpp"
#include "router/event_bridge.hpp"
#include "router/plugin_restore.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mirbex::common::async::Runtime;
using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;
using namespace mirbex;
using namespace mirbex::app;

namespace module_states_test {

// The `elapsed_ms` values of the lines, in order.
std::vector<std::uint64_t> elapsed_values(const std::vector<std::string>& lines) {
  static const std::regex field("elapsed_ms=([0-9]+)");
  std::vector<std::uint64_t> values;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, field)) values.push_back(std::stoull(m[1]));
  }
  return values;
}

std::vector<std::string> without_fields(const std::vector<std::string>& lines) {
  static const std::regex fields(" elapsed_ms=[0-9]+");
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(std::regex_replace(line, fields, ""));
  return out;
}

TEST(ModuleStates, TheBuildLogsItsStepsAndElevenPhasesInOrder) {
  Runtime rt(1);
  LogCapture log({"mirbex_app::router::state"});
  RouterDeps deps;
  deps.event_bus = std::make_shared<realtime::BroadcastEventBus>();
  auto built = rt.block_on(build_module_states(deps));
  ASSERT_TRUE(built.has_value());

  std::vector<std::string> expected = {
      "startup: module state build started",
      "startup: extension states built",
      "startup: extension registry initialized",
      "startup: cron state initialized",
      "startup: channel state built",
      "startup: backend binary path resolved",
      "startup: agent service built",
      "startup: module states bundle started",
  };
  for (const char* phase : {"system", "conversation", "remote_agent", "agent", "token_usage",
                            "connection_test", "file", "mcp", "team", "office", "shell"}) {
    expected.push_back(std::string("startup: module state phase started phase=") + phase);
    expected.push_back(std::string("startup: module state phase completed phase=") + phase);
  }
  expected.push_back("startup: module state build completed");
  const auto lines = log.lines();
  EXPECT_EQ(without_fields(lines), expected);
  const auto elapsed = elapsed_values(lines);
  EXPECT_EQ(elapsed.size(), lines.size() - 1);  // all but the first line
  EXPECT_TRUE(std::is_sorted(elapsed.begin(), elapsed.end()));
  // The team state knows the running executable.
  ASSERT_TRUE(built->states.team.backend_binary);
  EXPECT_TRUE(built->states.team.backend_binary->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*built->states.team.backend_binary));
}

TEST(ModuleStates, APhaseHandsBackItsResultErrorsIncluded) {
  LogCapture log({"mirbex_app::router::state"});
  const auto start = BuildClock::now();
  auto failed = build_module_state_phase(start, "file", [] {
    return std::expected<int, RouterBuildError>(
        std::unexpected(RouterBuildError("router.file_watch", "failed to initialize file watch service")
                            .with_source("first")
                            .with_source("inotify limit reached")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "router.file_watch: failed to initialize file watch service");
  EXPECT_EQ(failed.error().source, "inotify limit reached");  // the last cause only
  EXPECT_EQ(RouterBuildError("router.file_watch", "failed to initialize file watch service").to_string(),
            failed.error().to_string());
  EXPECT_EQ(without_fields(log.lines()),
            (std::vector<std::string>{"startup: module state phase started phase=file",
                                      "startup: module state phase completed phase=file"}));
  EXPECT_EQ(build_module_state_phase(start, "x", [] { return 7; }), 7);
}

TEST(RouterAssembly, LogsItsStepsAndServesTheTree) {
  Runtime rt(1);
  LogCapture log({"mirbex_app::router::routes"});
  RouterDeps deps;
  deps.event_bus = std::make_shared<realtime::BroadcastEventBus>();
  auto router = rt.block_on(create_router(deps));
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(without_fields(log.lines()), (std::vector<std::string>{
                                             "startup: router assembly started",
                                             "startup: module states built",
                                             "startup: route tree build started",
                                             "startup: route tree build with states started",
                                             "startup: route groups built",
                                             "startup: route tree build with states completed",
                                             "startup: router assembly completed",
                                         }));
  EXPECT_EQ((*router)->match(http::Method::Get, "/health").outcome(), http::RouteContext::Outcome::Matched);
  EXPECT_EQ((*router)->match(http::Method::Get, "/ws").outcome(), http::RouteContext::Outcome::Matched);
}

// Collects what the bridge hands over.
class RecordingClients final : public WsClientBroadcaster {
 public:
  void broadcast_all(const api_types::WebSocketMessage& message) override {
    std::lock_guard lock(mutex_);
    names_.push_back(message.name);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

api_types::WebSocketMessage event_named(std::string name) {
  api_types::WebSocketMessage message;
  message.name = std::move(name);
  return message;
}

TEST(EventBridge, ForwardsInOrderReportsWhatItSkippedAndEndsWithTheBus) {
  Runtime rt(1);
  LogCapture log({"mirbex_app::router::routes"}, spdlog::level::warn);
  auto bus = std::make_shared<realtime::BroadcastEventBus>(4);
  auto clients = std::make_shared<RecordingClients>();
  // Subscribed before anything is published, but not yet running: the
  // first six events overrun its room of four.
  auto receiver = bus->subscribe();
  for (int i = 0; i < 6; ++i) bus->broadcast(event_named("e" + std::to_string(i)));
  auto task =
      common::async::spawn(rt.executor(), forward_events_to_ws(std::move(receiver), clients), "bridge");
  ASSERT_TRUE(wait_until([&] { return clients->names().size() == 4; }));
  bus->broadcast(event_named("e6"));
  ASSERT_TRUE(wait_until([&] { return clients->names().size() == 5; }));
  EXPECT_EQ(clients->names(), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6"}));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"event bus to WebSocket bridge fell behind, events skipped skipped=2"}));

  bus.reset();  // the last publishing handle
  ASSERT_TRUE(wait_until([&] { return task.done(); }));
  EXPECT_EQ(task.outcome(), common::async::TaskOutcome::Completed);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A chat channel manager whose restore ends as told.
class ScriptedRestorer final : public ChannelPluginRestorer {
 public:
  enum class Ends { Ok, Fails, Never };
  explicit ScriptedRestorer(Ends ends) : ends_(ends) {}

  asio::awaitable<std::expected<void, std::string>> restore_plugins() override {
    started = true;
    if (ends_ == Ends::Ok) co_return std::expected<void, std::string>();
    if (ends_ == Ends::Fails) co_return std::unexpected(std::string("Database error: disk I/O error"));
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);  // ends only when cancelled
    co_return std::expected<void, std::string>();
  }

  std::atomic<bool> started{false};

 private:
  Ends ends_;
};

TEST(ChannelRestore, FailuresAndOverrunsAreDegradedStartsNothingMore) {
  struct Case {
    ScriptedRestorer::Ends ends;
    std::vector<std::string> lines;
  };
  const std::string prefix =
      "failed to restore channel plugins code=BOOTSTRAP_DEGRADED_CHANNEL_RESTORE stage=channel.restore "
      "error=";
  const std::vector<Case> cases = {
      {ScriptedRestorer::Ends::Ok, {}},
      {ScriptedRestorer::Ends::Fails, {prefix + "Database error: disk I/O error"}},
      {ScriptedRestorer::Ends::Never, {prefix + "the restore did not finish within 50 ms; stopped"}},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    LogCapture log({"mirbex_app::router::routes"}, spdlog::level::warn);
    auto restorer = std::make_shared<ScriptedRestorer>(c.ends);
    rt.block_on(restore_channel_plugins(restorer, 50ms));
    EXPECT_TRUE(restorer->started);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace module_states_test
