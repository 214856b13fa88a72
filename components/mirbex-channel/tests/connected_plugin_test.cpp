// The life every connected plugin shares, on a scripted plugin: the check's
// refusal, one loop and its companion per start, the stop that ends both,
// and what a loop that gave up leaves for the next start.

#include "mirbex/channel/plugins/connected_plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "platform_standins.hpp"

namespace mirbex::channel::plugins {
namespace {

// Drives a ConnectedPlugin subclass that reaches no platform through initialize, start and stop,
// and compares its status, last error and running task names along the way. The base class calls
// back into the overrides: the check decides whether initialize succeeds, and the loop and its
// companion supply the coroutines of a start. Both normally wait on one shared stop event, so they
// run for as long as a test needs. A loop told to give up records a fatal error in the shared
// state instead.
constexpr std::string_view kGaveUp = "scripted loop gave up";

// Runs until stopped, or gives up at once when told to.
boost::asio::awaitable<void> scripted_loop(std::shared_ptr<SharedState> shared,
                                           std::shared_ptr<common::async::Event> stop, bool give_up) {
  if (give_up) {
    // Returning from here does not set the stop event, so the companion is not ended by the loop
    // giving up.
    shared->set_fatal(kGaveUp);
    co_return;
  }
  co_await stop->wait();
}

boost::asio::awaitable<void> scripted_sweep(std::shared_ptr<common::async::Event> stop) {
  co_await stop->wait();
}

class ScriptedPlugin final : public ConnectedPlugin {
 public:
  explicit ScriptedPlugin(bool fresh_state_after_fatal)
      : ConnectedPlugin({.tasks_name = "scripted",
                         .loop_name = "scripted-loop",
                         .display_name = "Scripted",
                         .not_initialized = ChannelError::platform_api("Scripted plugin not initialized"),
                         .not_initialized_is_error = true,
                         .fresh_state_after_fatal = fresh_state_after_fatal}) {}

  // Read once, when loop() is called: set it before start(), since a loop already running does not
  // see a change.
  std::atomic<bool> give_up{false};
  std::atomic<int> released{0};

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string,
                                                                  UnifiedOutgoingMessage) override {
    co_return std::string("m1");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    co_return ChannelResult<void>{};
  }
  std::optional<BotInfo> bot_info() const override { return std::nullopt; }
  PluginType plugin_type() const override { return static_cast<PluginType>(42); }
  std::vector<std::string> running_tasks() const { return running_task_names(); }

 private:
  // A default CheckResult counts as success. The refusal carries two texts: the error initialize
  // returns and the plain string that last_error() then gives.
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override {
    CheckResult out;
    if (!config.credentials.token)
      out = std::unexpected(CheckRefusal{ChannelError::invalid_config("Missing token"), "Missing token"});
    co_return out;
  }
  // Not a coroutine itself: the shared state and the flag are taken at the call and handed over by
  // value, so the running loop never touches the plugin object.
  boost::asio::awaitable<void> loop(PluginCallbacks, std::shared_ptr<common::async::Event> stop) override {
    return scripted_loop(shared(), std::move(stop), give_up.load());
  }
  std::vector<CompanionLoop> companions(const std::shared_ptr<common::async::Event>& stop) override {
    std::vector<CompanionLoop> out;
    // Moved in by push_back, because an awaitable cannot be copied out of an initializer list.
    out.push_back({scripted_sweep(stop), "scripted-sweep", std::chrono::seconds(5)});
    return out;
  }
  void release() override { ++released; }
};

PluginConfig with_token() {
  PluginConfig config;
  config.credentials.token = "t";
  return config;
}

// Lets the tests compare task names without relying on the order they are reported in.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

TEST(ConnectedPlugin, ARefusedCheckIsTheLastErrorAndNothingStarts) {
  common::async::Runtime rt{2};
  testing::Queues queues;
  ScriptedPlugin plugin(false);
  auto init = rt.block_on(plugin.initialize(PluginConfig{}, queues.callbacks()));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().display(), "Invalid plugin configuration: Missing token");
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_EQ(plugin.last_error(), "Missing token");
  auto start = rt.block_on(plugin.start());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().display(), "Platform API error: Scripted plugin not initialized");
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_TRUE(plugin.running_tasks().empty());
}

TEST(ConnectedPlugin, OneLoopAndItsCompanionPerStartAndTheStopEndsBoth) {
  common::async::Runtime rt{2};
  testing::Queues queues;
  ScriptedPlugin plugin(false);
  ASSERT_TRUE(rt.block_on(plugin.initialize(with_token(), queues.callbacks())));
  EXPECT_EQ(plugin.status(), PluginStatus::Ready);
  ASSERT_TRUE(rt.block_on(plugin.start()));
  EXPECT_EQ(plugin.status(), PluginStatus::Running);
  const std::vector<std::string> both{"scripted-loop", "scripted-sweep"};
  EXPECT_EQ(sorted(plugin.running_tasks()), both);
  // A duplicated loop or companion would show up as extra names in the list compared next.
  ASSERT_TRUE(rt.block_on(plugin.start())) << "a second start changes nothing";
  EXPECT_EQ(sorted(plugin.running_tasks()), both);

  ASSERT_TRUE(rt.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_TRUE(plugin.running_tasks().empty());
  EXPECT_EQ(plugin.released.load(), 1);
  // A stop also undoes the initialization, so a restart has to call initialize again first.
  auto again = rt.block_on(plugin.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Platform API error: Scripted plugin not initialized");
}

TEST(ConnectedPlugin, WhatALoopThatGaveUpLeavesForTheNextStart) {
  // With fresh state the restart forgets the error (nullopt); without it "scripted loop gave up"
  // is still reported while the new loop runs.
  struct Case {
    bool fresh_state_after_fatal;
    std::optional<std::string> last_error_after_restart;
  };
  for (const Case& c : {Case{true, std::nullopt}, Case{false, std::string(kGaveUp)}}) {
    common::async::Runtime rt{2};
    testing::Queues queues;
    ScriptedPlugin plugin(c.fresh_state_after_fatal);
    plugin.give_up = true;
    ASSERT_TRUE(rt.block_on(plugin.initialize(with_token(), queues.callbacks())));
    ASSERT_TRUE(rt.block_on(plugin.start()));
    // The loop runs as a task of its own, so start() may return before the error is recorded;
    // hence the polling.
    ASSERT_TRUE(common::testing::wait_until([&] { return plugin.last_error() == std::string(kGaveUp); }));
    EXPECT_EQ(plugin.status(), PluginStatus::Error);
    ASSERT_TRUE(rt.block_on(plugin.stop()));
    // Cleared before the second start, or the new loop would give up too and the status would not
    // stay Running.
    plugin.give_up = false;
    ASSERT_TRUE(rt.block_on(plugin.initialize(with_token(), queues.callbacks())));
    ASSERT_TRUE(rt.block_on(plugin.start()));
    EXPECT_EQ(plugin.status(), PluginStatus::Running) << c.fresh_state_after_fatal;
    EXPECT_EQ(plugin.last_error(), c.last_error_after_restart) << c.fresh_state_after_fatal;
    // The restarted loop is still waiting, so it is ended before the plugin, the queues and the
    // runtime are destroyed, in that order.
    ASSERT_TRUE(rt.block_on(plugin.stop()));
  }
}

}  // namespace
}  // namespace mirbex::channel::plugins
