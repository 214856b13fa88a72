#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "mirbex/conversation/events.hpp"

namespace mirbex::channel::bridge {
namespace {

using testing::DeliveryLog;
using testing::finish_event;
using testing::RecordingPlugin;
using testing::text_event;
using testing::wait_until;

// A relay driven directly: a sender that records into a DeliveryLog, the
// agent broadcast and the conversation bus in the test's hands.
class RelayBench {
 public:
  RelayBench() : thread_([this] { io_.run(); }) {}
  ~RelayBench() {
    work_.reset();
    thread_.join();
  }

  class Sender final : public ChannelSender {
   public:
    explicit Sender(std::shared_ptr<DeliveryLog> log) : plugin_(PluginType::Telegram, std::move(log)) {}
    boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                    UnifiedOutgoingMessage message) override {
      ChannelResult<std::string> out;
      out = co_await plugin_.send_message(std::move(chat_id), std::move(message));
      co_return out;
    }
    boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                             UnifiedOutgoingMessage message) override {
      ChannelResult<void> out;
      out = co_await plugin_.edit_message(std::move(chat_id), std::move(id), std::move(message));
      co_return out;
    }

   private:
    RecordingPlugin plugin_;
  };

  // Runs the relay in the background; `done` turns true when it ended.
  void start(RelayConfig config, RelayDeps deps, AgentTurn turn) {
    boost::asio::co_spawn(io_, own_relay(std::move(config), std::move(deps), std::move(turn)),
                          [this](std::exception_ptr) { done = true; });
  }
  // The relay lives in this frame while it runs.
  static boost::asio::awaitable<void> own_relay(RelayConfig config, RelayDeps deps, AgentTurn turn) {
    ChannelStreamRelay relay(std::move(config), std::move(deps));
    co_await std::move(relay).run(std::move(turn));
  }

  std::shared_ptr<DeliveryLog> log = std::make_shared<DeliveryLog>();
  std::shared_ptr<Sender> sender = std::make_shared<Sender>(log);
  std::atomic<bool> done{false};
  boost::asio::io_context io_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

TEST(BridgeRelayEnd, TheTurnsEndOnTheBusEndsTheRelayWithTheStoredReplyAfterALag) {
  RelayBench bench;
  ai_agent::EventBroadcast events(2);  // tiny: the relay lags
  conversation::ConversationEvents bus;
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.turn_id = "turn-1";
  turn.events = events.subscribe();
  turn.turn_events = bus.subscribe();
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  deps.stored_reply = [](std::string id) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return std::optional<std::string>("the whole stored reply of " + id);
  };
  bench.start(RelayConfig{"lark", "c1", 500, PluginType::Lark}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));  // the placeholder
  for (int i = 0; i < 10; ++i) events.send(text_event("x"));  // more than the broadcast holds
  // Another conversation's end and another turn's end change nothing.
  bus.publish("conv-2", conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
  bus.publish("conv-1", conversation::event::TurnEnded{"turn-0", conversation::TurnOutcome::Ok, std::nullopt});
  bus.publish("conv-1", conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Cancelled, std::nullopt});
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  auto got = bench.log->snapshot();
  ASSERT_GE(got.size(), 2U);
  EXPECT_EQ(got.back().message.text, "the whole stored reply of conv-1");
  EXPECT_TRUE(got.back().message.buttons);
}

TEST(BridgeRelayEnd, ABroadcastClosedWithoutFinishStillGivesTheFinalEdit) {
  RelayBench bench;
  auto events = std::make_unique<ai_agent::EventBroadcast>(64);
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.events = events->subscribe();
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  bench.start(RelayConfig{"slack", "c1", 1000, PluginType::Slack}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));
  events->send(text_event("**done**"));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 2; }));
  events.reset();
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  auto got = bench.log->snapshot();
  EXPECT_EQ(got.back().message.text, "*done*");
  EXPECT_TRUE(got.back().message.buttons);
  EXPECT_FALSE(got.back().message.parse_mode);
}

TEST(BridgeRelayEnd, ThrottledEditsOnAnInjectedClock) {
  RelayBench bench;
  ai_agent::EventBroadcast events(256);
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.events = events.subscribe();
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto reads = std::make_shared<std::atomic<int>>(0);
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  deps.clock = [now, reads] {
    ++*reads;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
  };
  bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));
  events.send(text_event("a"));  // shown at once
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 2; }));
  // Reads so far: the start, then "a"'s check and its edit time.
  ASSERT_TRUE(wait_until([&] { return reads->load() == 3; }));
  now->store(100);
  events.send(text_event("b"));  // within the interval: not shown
  ASSERT_TRUE(wait_until([&] { return reads->load() == 4; }));
  now->store(600);
  events.send(text_event("c"));  // past it: shown with everything so far
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 3; }));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  auto got = bench.log->snapshot();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[1].message.text, "a");
  EXPECT_EQ(got[2].message.text, "abc");
  EXPECT_EQ(got[3].message.text, "abc");
  EXPECT_TRUE(got[3].message.buttons);
}

// ---- scheduled-job delivery ----

TEST(BridgeCronDelivery, SourcesAndTheRelayOfAJobTurn) {
  RelayBench bench;
  auto tasks = std::make_shared<common::async::TaskGroup>(bench.io_.get_executor(), "cron-delivery-test");
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  ChannelCronDelivery delivery(CronDeliveryDeps{deps, tasks, nullptr, nullptr});
  ai_agent::EventBroadcast events(64);
  delivery.relay_turn("conv-1", std::string("slack"), std::nullopt, events.subscribe());
  delivery.relay_turn("conv-1", std::string("Lark"), std::string("c1"), events.subscribe());
  delivery.relay_turn("conv-1", std::string("feishu"), std::string("c1"), events.subscribe());
  delivery.relay_turn("conv-1", std::nullopt, std::string("c1"), events.subscribe());
  EXPECT_EQ(tasks->running(), 0U);
  delivery.relay_turn("conv-1", std::string("slack"), std::string("c9"), events.subscribe());
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));
  events.send(text_event("job says hi"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return tasks->running() == 0; }));
  auto got = bench.log->for_chat("c9");
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got.back().message.text, "job says hi");
  EXPECT_TRUE(got.back().message.buttons);
  auto shutdown = boost::asio::co_spawn(bench.io_, tasks->shutdown(std::chrono::seconds(60)), boost::asio::use_future);
  shutdown.get();
}

}  // namespace
}  // namespace mirbex::channel::bridge
