// A server's start-up limit over a connector of the test's: the opening's
// own answer when it ends in time, the time-out once the limit passes, and a
// cancelled caller ends cancelled, also when the opening answers its
// cancellation with an error of its own (which is no time-out, nor a
// server's failure).

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_mcp/manager.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirbex;
using namespace mirbex::engine_mcp;
using common::async::Event;
using common::testing::wait_until;

// Waits for `go`; a cancelled wait answers with an error.
asio::awaitable<McpResult<McpServer>> opening_until(std::shared_ptr<Event> go) {
  try {
    co_await go->wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return std::unexpected(McpError::transport("the opening was cancelled"));
  }
  co_return std::unexpected(McpError::transport("the opening's own answer"));
}

McpConnector connector_until(std::shared_ptr<Event> go) {
  return [go](std::string, McpServerConfig) { return opening_until(go); };
}

McpServerConfig config_within(std::uint64_t limit_ms) {
  McpServerConfig config;
  config.command = "/bin/true";
  config.startup_timeout_ms = limit_ms;
  return config;
}

asio::awaitable<void> start_noting(std::shared_ptr<Event> go, std::shared_ptr<std::string> out) {
  McpResult<McpServer> started = std::unexpected(McpError::transport("not started"));
  started = co_await with_startup_timeout("slow", config_within(3'600'000), connector_until(go));
  *out = started ? "a server" : started.error().text();
}

TEST(McpStartupLimit, TheOpeningsAnswerInTimeAndTheTimeOutPastTheLimit) {
  common::async::Runtime rt(2);
  auto opened = std::make_shared<Event>();
  opened->set();
  const auto in_time =
      rt.block_on(with_startup_timeout("fast", config_within(3'600'000), connector_until(opened)));
  ASSERT_FALSE(in_time);
  EXPECT_EQ(in_time.error().text(), "Transport error: the opening's own answer");

  auto never = std::make_shared<Event>();
  const auto late = rt.block_on(with_startup_timeout("late", config_within(0), connector_until(never)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "Transport error: MCP server 'late' startup timed out after 0ms; set startup_timeout_ms to "
            "increase it");
  EXPECT_EQ(never->waits().waiting(), 0u);
}

TEST(McpStartupLimit, ACancelledCallerEndsCancelledWhateverTheOpeningAnswers) {
  common::async::Runtime rt(2);
  auto go = std::make_shared<Event>();
  auto out = std::make_shared<std::string>();
  auto task = common::async::spawn(rt.executor(), start_noting(go, out), "mcp-start-cancelled");
  ASSERT_TRUE(wait_until([&] { return go->waits().waiting() == 1; }));
  task.cancel();
  EXPECT_EQ(rt.block_on(task.join()), common::async::TaskOutcome::Cancelled) << *out;
  EXPECT_EQ(*out, "");
}

}  // namespace
