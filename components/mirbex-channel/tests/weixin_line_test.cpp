// Weixin's status says what the platform did: a send that waited in the
// HTTP client's own line (its connections to the bot API's host all taken
// by calls the platform has not answered yet) and found none free never
// reached the platform, so it is neither logged as refused by it nor turns
// the plugin's status to error. The real channel manager and Weixin plugin
// against a loopback stand-in of the bot API over TLS that holds its
// answers open until the test lets them go.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge_fixture.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "platform_standins.hpp"
#include "plugins/weixin/plugin.hpp"

namespace mirbex::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::gateway_page;
using channel::testing::json_reply;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using common::testing::wait_until;

// The bot API, every answer held open: a poll until end(), a send until
// release() lets it go.
class HeldApi {
 public:
  void release() {
    {
      std::lock_guard hold(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard hold(mutex_);
      ended_ = true;
      released_ = true;
    }
    cv_.notify_all();
  }
  int polls() const { return polls_.load(); }
  int sends() const { return sends_.load(); }
  std::string base() const { return api_.base(); }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    std::unique_lock hold(mutex_);
    if (req.target.starts_with("/ilink/bot/getupdates")) {
      ++polls_;
      cv_.wait(hold, [&] { return ended_; });
      hold.unlock();
      conn.send(json_reply(502, gateway_page(502), "text/html"));
      return;
    }
    if (req.target.starts_with("/ilink/bot/sendmessage")) {
      ++sends_;
      cv_.wait(hold, [&] { return released_; });
    }
    hold.unlock();
    conn.send(json_reply(200, R"({"ret":0})"));
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool ended_ = false;
  std::atomic<int> polls_{0};
  std::atomic<int> sends_{0};
  channel::testing::RestStandIn api_{
      [this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
};

// Two connections to the bot API's host at most (the poll holds one); a
// call waits `kLine` in the client's line for one.
constexpr auto kLine = 300ms;

class WeixinLine {
 public:
  WeixinLine() : thread_([this] { io_.run(); }) {}
  template <class F>
  auto run(F make) {
    return common::async::wait_on(io_, make());
  }
  ~WeixinLine() {
    api.end();
    run([this]() -> boost::asio::awaitable<int> {
      co_await manager_->stop_all();
      co_return 0;
    });
    manager_.reset();
    work_.reset();
    thread_.join();
  }

  ChannelResult<void> enable() {
    return run([&]() -> boost::asio::awaitable<ChannelResult<void>> {
      auto config =
          common::json::parse(R"({"credentials":{"bot_token":"tok","account_id":"acc-1"}})").value();
      PluginFactory factory = [this](PluginType) -> std::unique_ptr<ChannelPlugin> {
        http::HttpClient::Options options;
        options.ca_file = channel::testing::test_ca().ca_file().string();
        options.max_host_connections = 2;
        return std::make_unique<plugins::weixin::WeixinPlugin>(
            plugins::weixin::WeixinSettings{.http = std::make_shared<http::HttpClient>(options),
                                            .api_base = api.base(),
                                            .cdn_base = api.base() + "/c2c",
                                            .clock = poll_clock,
                                            .jitter = [] { return 0.0; },
                                            .connection_wait = kLine});
      };
      co_return co_await manager_->enable_plugin("weixin", std::move(config), std::move(factory));
    });
  }
  // A reply to chat "u1" through the manager (with the context of the
  // message it answers).
  boost::asio::awaitable<ChannelResult<std::string>> send(std::string text) {
    UnifiedOutgoingMessage message;
    message.text = std::move(text);
    message.reply_context = "ctx-in";
    co_return co_await manager_->send_message("weixin", "u1", std::move(message));
  }
  std::future<ChannelResult<std::string>> send_later(std::string text) {
    return boost::asio::co_spawn(io_, send(std::move(text)), boost::asio::use_future);
  }
  // The status the manager reports for the plugin.
  std::string status() {
    auto all = run([&]() { return manager_->get_plugin_status(); });
    if (!all || all->empty()) return "(none)";
    return all->front().status.value_or("(none)");
  }

  HeldApi api;
  std::shared_ptr<common::testing::GateClock> poll_clock = std::make_shared<common::testing::GateClock>();

 private:
  channel::testing::ChannelDb db_;
  channel::testing::Queues queues_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<ChannelManager> manager_ = std::make_shared<ChannelManager>(
      io_.get_executor(), db_.repo(), std::make_shared<channel::testing::RecordingBus>(), common::DataKey{},
      queues_.message_tx, queues_.confirm_tx);
  std::thread thread_;
};

// The poll holds one connection and a send the platform has not answered
// the other: the next send fails in the client's line. It never reached the
// platform (and may be tried again), the manager logs no refusal and the
// status stays running; the held send then goes through.
TEST(WeixinLine, ASendThatFailedInTheClientsLineLeavesTheStatusRunning) {
  common::testing::LogCapture log("mirbex_channel::manager", spdlog::level::info);
  WeixinLine line;
  ASSERT_TRUE(line.enable());
  ASSERT_TRUE(wait_until([&] { return line.api.polls() == 1; }));
  auto held = line.send_later("first");
  ASSERT_TRUE(wait_until([&] { return line.api.sends() == 1; }));
  auto in_line = line.run([&] { return line.send("second"); });
  ASSERT_FALSE(in_line);
  EXPECT_TRUE(in_line.error().unreached()) << in_line.error().display();
  EXPECT_TRUE(in_line.error().retry_after().has_value()) << in_line.error().display();
  EXPECT_NE(in_line.error().display().find("free within 300 ms"), std::string::npos)
      << in_line.error().display();
  EXPECT_EQ(line.api.sends(), 1);
  EXPECT_EQ(line.status(), "running");
  EXPECT_EQ(log.count("plugin replies refused by the platform"), 0) << log.text();
  line.api.release();
  const auto first = held.get();
  EXPECT_TRUE(first) << first.error().display();
  EXPECT_EQ(line.status(), "running");
  EXPECT_EQ(log.count("plugin replies refused by the platform"), 0) << log.text();
}

}  // namespace
}  // namespace mirbex::channel
