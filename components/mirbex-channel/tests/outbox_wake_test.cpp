// The outbox woken by the plugin's return: a reply held for the platform goes
// as soon as the plugin can take it again (a new login, the platform
// answering its polls again), without waiting for the outbox's next try.
// The real channel manager and Weixin plugin against a loopback stand-in of
// the bot API over TLS; the outbox's waits are held for the whole test.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/outbox_held.hpp"
#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "outbox_fixture.hpp"
#include "platform_standins.hpp"
#include "plugins/weixin/plugin.hpp"

namespace mirbex::channel::bridge {
namespace {

using namespace std::chrono_literals;
using channel::testing::gateway_page;
using channel::testing::json_reply;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using testing::finish_event;
using testing::relay_wait;
using testing::text_event;
using testing::wait_until;

// The bot API: only `token` is taken (another is answered -14, as an
// expired session is); while down, every call gets a gateway's 502 page.
// The first poll taken after a change is answered with nothing new, the
// next one is held open until the plugin lets it go (or end() is called).
class WeixinApi {
 public:
  void set_token(std::string token) {
    std::lock_guard hold(mutex_);
    token_ = std::move(token);
    answer_poll_ = true;
  }
  void set_down(bool down) {
    std::lock_guard hold(mutex_);
    down_ = down;
    answer_poll_ = true;
  }
  // Every call from now on gets a 502 page, the held poll too.
  void end() {
    {
      std::lock_guard hold(mutex_);
      down_ = true;
      ended_ = true;
    }
    ended_cv_.notify_all();
  }
  std::vector<RecordedRequest> sent() const {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  int polls() const { return polls_.load(); }
  std::string base() const { return api_.base(); }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const bool poll = req.target.starts_with("/ilink/bot/getupdates");
    if (poll) ++polls_;
    std::unique_lock hold(mutex_);
    if (down_) {
      hold.unlock();
      conn.send(json_reply(502, gateway_page(502), "text/html"));
      return;
    }
    const bool taken = req.headers.get("authorization") == "Bearer " + token_;
    if (taken && req.target.starts_with("/ilink/bot/sendmessage")) sent_.push_back(req);
    if (taken && poll && !std::exchange(answer_poll_, false)) {
      ended_cv_.wait(hold, [&] { return ended_; });
      hold.unlock();
      conn.send(json_reply(502, gateway_page(502), "text/html"));
      return;
    }
    hold.unlock();
    if (!taken) {
      conn.send(json_reply(200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})"));
      return;
    }
    conn.send(json_reply(200, R"({"ret":0})"));
  }

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::string token_;
  bool down_ = false;
  bool answer_poll_ = true;
  bool ended_ = false;
  std::atomic<int> polls_{0};
  std::vector<RecordedRequest> sent_;
  channel::testing::RestStandIn api_{
      [this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
};

// The channel manager with Weixin plugins of `api`, their polls' waits on
// `poll_clock`; a Weixin relay through the manager, its retries passing at
// once and the outbox's waits held on `clock`.
class WakeRoad {
 public:
  WakeRoad() : thread_([this] { io_.run(); }) {}
  template <class F>
  auto run(F make) {
    return common::async::wait_on(io_, make());
  }
  ~WakeRoad() {
    api.end();
    run([this]() -> boost::asio::awaitable<int> {
      co_await manager_->stop_all();
      (void)co_await outbox_->shutdown(std::chrono::seconds(60));
      co_return 0;
    });
    manager_.reset();
    work_.reset();
    thread_.join();
  }

  // The plugin enabled with `token` (a login).
  ChannelResult<void> log_in(const std::string& token) {
    return run([&]() -> boost::asio::awaitable<ChannelResult<void>> {
      auto config =
          common::json::parse(R"({"credentials":{"bot_token":")" + token + R"(","account_id":"acc-1"}})")
              .value();
      PluginFactory factory = [this](PluginType) -> std::unique_ptr<ChannelPlugin> {
        return std::make_unique<plugins::weixin::WeixinPlugin>(
            plugins::weixin::WeixinSettings{.http = channel::testing::trusting_client(),
                                            .api_base = api.base(),
                                            .cdn_base = api.base() + "/c2c",
                                            .clock = poll_clock,
                                            .jitter = [] { return 0.0; }});
      };
      co_return co_await manager_->enable_plugin("weixin", std::move(config), std::move(factory));
    });
  }

  // A relay of one turn answering message "m-in" of chat "u1"; its reply
  // is `text`.
  void reply(const std::string& text) {
    AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.turn_id = "turn-1";
    turn.events = events_.subscribe();
    RelayDeps deps;
    deps.sender = manager_;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = clock;
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = replies;
    deps.outbox_tasks = outbox_;
    deps.notice_delay = []() -> boost::asio::awaitable<void> {
      common::async::Notify never;
      co_await never.notified();
    };
    RelayConfig config{"weixin", "u1", 500, PluginType::Weixin};
    config.reply_to = "m-in";
    config.reply_context = "ctx-in";
    testing::spawn_relay(io_, std::move(config), std::move(deps), std::move(turn), done);
    EXPECT_TRUE(wait_until([&] { return replies->now().size() == 1; }));
    events_.send(text_event(text));
    events_.send(finish_event());
  }

  WeixinApi api;
  std::shared_ptr<common::testing::GateClock> poll_clock = std::make_shared<common::testing::GateClock>();
  std::shared_ptr<common::testing::GateClock> clock =
      std::make_shared<common::testing::GateClock>(relay_wait);
  common::testing::TempDir dir{"mirbex-outbox-wake"};
  std::shared_ptr<OpenReplies> replies = channel::testing::outbox_at(dir.path / "open.db");
  std::atomic<bool> done{false};

 private:
  channel::testing::ChannelDb db_;
  channel::testing::Queues queues_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<ChannelManager> manager_ = std::make_shared<ChannelManager>(
      io_.get_executor(), db_.repo(), std::make_shared<channel::testing::RecordingBus>(), common::DataKey{},
      queues_.message_tx, queues_.confirm_tx);
  std::shared_ptr<common::async::TaskGroup> outbox_ =
      std::make_shared<common::async::TaskGroup>(io_.get_executor(), "outbox");
  ai_agent::EventBroadcast events_{64};
  std::thread thread_;
};

// The one reply the platform took, in answer to the message with its context.
void expect_sent_once(const WeixinApi& api, const std::string& text) {
  const auto sent = api.sent();
  ASSERT_EQ(sent.size(), 1U);
  auto body = common::json::parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  EXPECT_EQ((*body)["msg"]["context_token"], "ctx-in") << sent[0].body;
  EXPECT_EQ((*body)["msg"]["item_list"][0]["text_item"]["text"], text) << sent[0].body;
}

TEST(OutboxWake, AReplyRefusedForTheExpiredLoginGoesAtTheNewLoginNotAtTheOutboxsNextTry) {
  WakeRoad road;
  road.api.set_token("new-token");
  ASSERT_TRUE(road.log_in("old-token"));
  // The poll learns the login expired (and stops asking with that token).
  ASSERT_TRUE(wait_until([&] { return road.api.polls() == 1; }));
  road.reply("the whole reply");
  // Refused for the token, it waits for the new login (its day at most),
  // never tried again with the refused token on the outbox's back-off.
  ASSERT_TRUE(wait_until([&] { return road.done.load() && road.clock->waiting(kUndeliveredKeep) == 1; }));
  EXPECT_EQ(road.clock->waiting(), 1U);
  EXPECT_TRUE(road.api.sent().empty());

  ASSERT_TRUE(road.log_in("new-token"));
  // Sent, once, and crossed off, while the outbox's wait is still held.
  ASSERT_TRUE(wait_until([&] { return !road.api.sent().empty() && road.replies->now().empty(); }));
  EXPECT_EQ(road.clock->waiting(kUndeliveredKeep), 0U);  // its wait ended by the login, not by the clock
  EXPECT_EQ(road.clock->waiting(), 0U);
  ASSERT_NO_FATAL_FAILURE(expect_sent_once(road.api, "the whole reply"));
}

TEST(OutboxWake, AReplyHeldThroughAnOutageGoesWhenThePlatformAnswersThePollAgain) {
  WakeRoad road;
  road.api.set_token("token");
  road.api.set_down(true);
  ASSERT_TRUE(road.log_in("token"));
  // The poll fails and waits its back-off (held); the reply is refused for
  // longer than the relay's retries and is held by the outbox.
  ASSERT_TRUE(wait_until([&] { return road.poll_clock->waiting(2s) == 1; }));
  road.reply("the whole reply");
  ASSERT_TRUE(wait_until([&] { return road.done.load() && road.clock->waiting(5s) == 1; }));

  // The platform is back; the poll's next try finds it.
  road.api.set_down(false);
  road.poll_clock->release(2s);
  ASSERT_TRUE(wait_until([&] { return !road.api.sent().empty() && road.replies->now().empty(); }));
  EXPECT_EQ(road.clock->waiting(5s), 0U);  // its wait ended by the poll, not by the clock
  EXPECT_EQ(road.clock->waiting(10s), 0U);
  ASSERT_NO_FATAL_FAILURE(expect_sent_once(road.api, "the whole reply"));
}

// A reply still in its first minute of tries (on the relay's waits) when
// the platform returns: its wait held, it is tried as soon as the poll finds
// the platform again, not when that wait ends.
TEST(OutboxWake, AReplyInTheRelaysRetriesGoesWhenThePlatformAnswersAgainNotWhenItsWaitEnds) {
  WakeRoad road;
  road.clock->set_instant({});
  road.api.set_token("token");
  road.api.set_down(true);
  ASSERT_TRUE(road.log_in("token"));
  ASSERT_TRUE(wait_until([&] { return road.poll_clock->waiting(2s) == 1; }));
  road.reply("the whole reply");
  ASSERT_TRUE(wait_until([&] { return road.clock->waiting(1s) == 1; }));
  EXPECT_TRUE(road.api.sent().empty());

  road.api.set_down(false);
  // (The platform's retry time, 1 s from the refusal, is still waited out
  // once woken: that wait passes, the held one stays held.)
  road.clock->set_instant([](std::chrono::milliseconds d) { return d <= 1s; });
  road.poll_clock->release(2s);
  ASSERT_TRUE(wait_until([&] { return !road.api.sent().empty() && road.replies->now().empty(); }));
  EXPECT_EQ(road.clock->waiting(1s), 0U);  // its wait ended by the poll, not by the clock
  EXPECT_EQ(road.clock->waiting(5s), 0U);  // and it never waited as the outbox does
  ASSERT_NO_FATAL_FAILURE(expect_sent_once(road.api, "the whole reply"));
}

}  // namespace
}  // namespace mirbex::channel::bridge
