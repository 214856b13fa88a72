#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/events.hpp"
#include "outbox_fixture.hpp"

namespace mirbex::channel::bridge {
namespace {

using testing::DeliveryLog;
using testing::finish_event;
using testing::RecordingPlugin;
using testing::text_event;
using testing::tool_event;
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
    testing::spawn_relay(io_, std::move(config), std::move(deps), std::move(turn), done);
  }

  // The deps of a relay that sends through this bench, its waits on `clock`.
  RelayDeps deps_on(std::shared_ptr<common::async::Clock> clock) const {
    RelayDeps deps;
    deps.sender = sender;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = std::move(clock);
    return deps;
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

// Turn "turn-1" of "conv-1" on `events`, its end watched on `bus`.
AgentTurn watched_turn(ai_agent::EventBroadcast& events, conversation::ConversationEvents& bus) {
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.turn_id = "turn-1";
  turn.message_id = "m-1";
  turn.events = events.subscribe();
  turn.turn_events = bus.subscribe();
  return turn;
}

// The conversation's stored reply, which the test changes while the relay
// runs.
class StoredReply {
 public:
  explicit StoredReply(std::string first) : text_(std::make_shared<std::string>(std::move(first))) {}
  void set(std::string to) {
    std::lock_guard hold(*mutex_);
    *text_ = std::move(to);
  }
  StoredTurnReply reader() const {
    return [text = text_, mutex = mutex_](
               std::string, std::string) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
      std::lock_guard hold(*mutex);
      co_return std::optional<std::string>(*text);
    };
  }

 private:
  std::shared_ptr<std::string> text_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

TEST(BridgeRelayEnd, TheTurnsEndOnTheBusEndsTheRelayWithTheStoredReplyAfterALag) {
  RelayBench bench;
  ai_agent::EventBroadcast events(2);  // tiny: the relay lags
  conversation::ConversationEvents bus;
  AgentTurn turn = watched_turn(events, bus);
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  deps.stored_reply =
      [](std::string id,
         std::string key) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
    co_return std::optional<std::string>("the whole stored reply of " + id + " for " + key);
  };
  bench.start(RelayConfig{"lark", "c1", 500, PluginType::Lark}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));  // the placeholder
  for (int i = 0; i < 10; ++i) events.send(text_event("x"));  // more than the broadcast holds
  // Another conversation's end and another turn's end change nothing.
  bus.publish("conv-2",
              conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
  bus.publish("conv-1",
              conversation::event::TurnEnded{"turn-0", conversation::TurnOutcome::Ok, std::nullopt});
  bus.publish("conv-1",
              conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Cancelled, std::nullopt});
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  auto got = bench.log->snapshot();
  ASSERT_GE(got.size(), 2U);
  EXPECT_EQ(got.back().message.text, "the whole stored reply of conv-1 for m-1");
  EXPECT_TRUE(got.back().message.buttons);
}

// A relay that lost events and cannot read its turn's stored reply for a
// while reads it again (on the store's waits, the injected clock): its final
// is the stored reply, never what it saw of the turn taken for it.
TEST(BridgeRelayEnd, ALaggedRelayWhoseStoredReplyCannotBeReadForAWhileEndsWithIt) {
  RelayBench bench;
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  ai_agent::EventBroadcast events(2);  // tiny: the relay lags
  conversation::ConversationEvents bus;
  AgentTurn turn = watched_turn(events, bus);
  RelayDeps deps;
  deps.sender = bench.sender;
  deps.pending_media = std::make_shared<PendingMediaStore>();
  auto clock = std::make_shared<common::testing::ManualClock>();
  deps.retry_clock = clock;
  auto reads = std::make_shared<std::atomic<int>>(0);
  deps.stored_reply = [reads](std::string, std::string) -> boost::asio::awaitable<StoredReplyRead> {
    if (reads->fetch_add(1) < 3) co_return std::unexpected(std::string("database is locked"));
    co_return std::optional<std::string>("the whole stored reply");
  };
  bench.start(RelayConfig{"lark", "c1", 500, PluginType::Lark}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->snapshot().size() == 1; }));  // the placeholder
  for (int i = 0; i < 10; ++i) events.send(text_event("x"));  // more than the broadcast holds
  bus.publish("conv-1",
              conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  EXPECT_EQ(reads->load(), 4);
  auto got = bench.log->snapshot();
  ASSERT_GE(got.size(), 2U);
  EXPECT_EQ(got.back().message.text, "the whole stored reply");
  EXPECT_TRUE(got.back().message.buttons);
  EXPECT_EQ(log.count("stored chat reply unreadable, tried again"), 3);
}

// The conversation stores the reply's last text before it announces the
// turn's end: a relay that lost events reads the stored reply only after that
// announcement (within kTurnEndWait, on the injected clock), never the text
// as it stood when the agent's finish came.
TEST(BridgeRelayEnd, ALaggedRelayReadsTheStoredReplyOnlyOnceTheTurnsEndIsAnnounced) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "the end announced" : "no end announced in time");
    RelayBench bench;
    common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
    ai_agent::EventBroadcast events(2);  // tiny: the relay lags
    conversation::ConversationEvents bus;
    AgentTurn turn = watched_turn(events, bus);
    StoredReply stored("the reply as far as it was written");
    auto clock = std::make_shared<common::testing::StepClock>();
    RelayDeps deps = bench.deps_on(clock);
    deps.stored_reply = stored.reader();
    // More than the broadcast holds, sent before the relay reads: it lags.
    for (int i = 0; i < 10; ++i) events.send(text_event("x"));
    events.send(finish_event());
    bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
    // The relay waits for the turn's end: nothing final yet.
    const auto end_wait = std::chrono::steady_clock::time_point{} + kTurnEndWait;
    ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(end_wait); }));
    for (const auto& d : bench.log->snapshot()) EXPECT_FALSE(d.message.buttons) << *d.message.text;
    stored.set("the whole stored reply");
    if (announced) {
      bus.publish("conv-1",
                  conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
    } else {
      clock->advance(kTurnEndWait);
    }
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    auto got = bench.log->snapshot();
    EXPECT_EQ(got.back().message.text, "the whole stored reply");
    EXPECT_TRUE(got.back().message.buttons);
    EXPECT_EQ(log.contains("turn end not announced in time"), !announced) << log.text();
  }
}

// The conversation bus overflows while the relay is held on its placeholder
// (many chats' turns stream at once), and the turn's end is among what the
// relay's watch lost: the turn having let go, its reply is noted ended at
// once, so that a stop before the relay gets to its final has the next
// start send the stored reply whole, not told interrupted.
TEST(BridgeRelayEnd, AnEndLostToTheBussLagIsNotedWhileTheRelayIsHeld) {
  RelayBench bench;
  common::testing::TempDir dir{"mirbex-relay-lag-end"};
  const auto file = dir.path / "open.db";
  auto replies = channel::testing::outbox_at(file);
  (void)channel::testing::take_left_now(*replies);
  ai_agent::EventBroadcast events(64);
  conversation::ConversationEvents bus(2);
  AgentTurn turn = watched_turn(events, bus);
  std::atomic<bool> claimed{true};
  RelayDeps deps = bench.deps_on(nullptr);
  deps.open_replies = replies;
  deps.turn_claimed = [&claimed](const std::string&) { return claimed.load(); };
  {
    std::lock_guard hold(bench.log->mutex);
    bench.log->hold_prefix = std::string(kThinkingText);
  }
  bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->held_now() == 1; }));
  ASSERT_EQ(channel::testing::left_at(file).size(), 1U);
  EXPECT_FALSE(channel::testing::left_at(file)[0].undelivered);
  claimed = false;
  // More than the bus holds at once, the turn's end among them.
  auto overflow = [&bus] {
    for (int i = 0; i < 5; ++i) bus.publish("conv-2", conversation::event::Changed{});
    bus.publish("conv-1", conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
    for (int i = 0; i < 5; ++i) bus.publish("conv-2", conversation::event::Changed{});
  };
  boost::asio::post(bench.io_, overflow);
  EXPECT_TRUE(wait_until([&] {
    const auto left = channel::testing::left_at(file);
    return left.size() == 1 && left[0].undelivered;
  })) << channel::testing::left_at(file).size();
  bench.log->release_held();
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
}

// The agent's finish comes before the conversation has written the turn's
// end (its "ok" record, or the claim let go and the record still to come).
// A final delivered in that window, and a crash before the record, would
// have the next start answer the message again: the final edit waits for
// the end's announcement and then carries the stored reply.
TEST(BridgeRelayEnd, TheFinalEditWaitsUntilTheTurnsEndIsRecorded) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "the claim let go before the end is written" : "the claim still held");
    RelayBench bench;
    common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
    ai_agent::EventBroadcast events(64);
    conversation::ConversationEvents bus;
    AgentTurn turn = watched_turn(events, bus);
    StoredReply stored("the reply as far as it was written");
    auto clock = std::make_shared<common::testing::StepClock>();
    RelayDeps deps = bench.deps_on(clock);
    deps.turn_claimed = [released](const std::string&) { return !released; };
    deps.stored_reply = stored.reader();
    bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
    ASSERT_TRUE(wait_until([&] { return !bench.log->snapshot().empty(); }));  // the placeholder
    events.send(text_event("the reply as seen"));
    events.send(finish_event());
    // Held between the agent's finish and the turn's end record.
    const auto end_wait = std::chrono::steady_clock::time_point{} + kTurnEndWait;
    ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(end_wait) || bench.done.load(); }));
    EXPECT_FALSE(bench.done.load());
    for (const auto& d : bench.log->snapshot()) EXPECT_FALSE(d.message.buttons) << *d.message.text;
    stored.set("the stored reply");
    bus.publish("conv-1",
                conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    auto got = bench.log->snapshot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().message.text, "the stored reply");
    EXPECT_TRUE(got.back().message.buttons);
    EXPECT_FALSE(log.contains("turn end not announced in time")) << log.text();
  }
}

// A reply with nothing to edit (a platform that sends the whole reply at the
// end, or a placeholder that could not be posted) is open from before its turn
// ends until its final went out. A run killed while the final is held (the
// turn ended, its text stored) gets the stored reply sent whole by the next
// start, once, without the interrupted notice; a final that went out is
// crossed off and never sent again.
TEST(BridgeRelayEnd, AFinalHeldWhenTheRunIsKilledIsSentByTheNextStartOnce) {
  struct Case {
    const char* name;
    const char* plugin_id;
    PluginType type;
    bool placeholder_fails;
  };
  for (const Case& c : {Case{"whole replies", "weixin", PluginType::Weixin, false},
                        Case{"placeholder refused", "telegram", PluginType::Telegram, true}}) {
    SCOPED_TRACE(c.name);
    common::testing::TempDir dir{"relay-open-replies"};
    auto replies = channel::testing::outbox_at(dir.path / "open.db");
    ASSERT_TRUE(channel::testing::take_left_now(*replies).empty());
    RelayBench bench;
    if (c.placeholder_fails) bench.log->fail_text = std::string(kThinkingText);
    bench.log->hold_prefix = "the stored reply";
    ai_agent::EventBroadcast events(64);
    conversation::ConversationEvents bus;
    AgentTurn turn = watched_turn(events, bus);
    StoredReply stored("the stored reply[CRON_LIST]");
    // However the case ends, the turn ends and the held final goes out, so
    // that the relay ends before the bench.
    struct EndAll {
      conversation::ConversationEvents& bus;
      DeliveryLog& log;
      ~EndAll() {
        bus.publish("conv-1",
                    conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
        log.release_held();
      }
    } end_all{bus, *bench.log};
    auto clock = std::make_shared<common::testing::StepClock>();
    RelayDeps deps = bench.deps_on(clock);
    deps.stored_reply = stored.reader();
    deps.open_replies = replies;
    deps.notice_delay = []() -> boost::asio::awaitable<void> {
      common::async::Notify never;
      co_await never.notified();
    };
    bench.start(RelayConfig{c.plugin_id, "c1", 500, c.type}, deps, std::move(turn));
    ASSERT_TRUE(wait_until([&] { return replies->now().size() == 1U; }));
    OpenReply noted{c.plugin_id, "c1", "", "conv-1"};
    noted.turn_key = "m-1";
    EXPECT_EQ(replies->now()[0], noted);
    events.send(text_event("the reply as seen"));
    events.send(finish_event());
    bus.publish("conv-1",
                conversation::event::TurnEnded{"turn-1", conversation::TurnOutcome::Ok, std::nullopt});
    // The final is on its way and held: the run is killed here (its file is
    // what is left of it).
    ASSERT_TRUE(wait_until([&] { return bench.log->held_now() == 1; }));
    EXPECT_EQ(replies->now().size(), 1U);
    // The turn's end reaches the store once it is announced (a write of
    // its own, beside the final's send): the kill comes after it.
    ASSERT_TRUE(wait_until([&] {
      return channel::testing::outbox_rows(dir.path / "open.db") == 1 &&
             channel::testing::outbox_text(dir.path / "open.db").find("\"undelivered\":true") != std::string::npos;
    })) << channel::testing::outbox_text(dir.path / "open.db");
    ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "killed.db"));

    auto next_run = channel::testing::outbox_at(dir.path / "killed.db");
    auto left = channel::testing::take_left_now(*next_run);
    ASSERT_EQ(left.size(), 1U);
    auto told_log = std::make_shared<DeliveryLog>();
    auto told_sender = std::make_shared<RelayBench::Sender>(told_log);
    common::testing::run_to_end(channel::testing::tell_all(told_sender, std::move(left), stored.reader(),
                                                           RetryPlan{.replies = next_run}));
    auto told = told_log->snapshot();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_FALSE(told[0].edit);
    EXPECT_EQ(told[0].chat_id, "c1");
    const std::string text = told[0].message.text.value_or("");
    EXPECT_TRUE(text.starts_with("the stored reply")) << text;
    EXPECT_EQ(text.find(kInterruptedText), std::string::npos) << text;
    if (c.type == PluginType::Weixin) {
      EXPECT_EQ(text.find("CRON"), std::string::npos) << text;
    }
    EXPECT_TRUE(channel::testing::left_at(dir.path / "killed.db").empty());

    // Stopped instead (SIGTERM) while the final is on its way: the stop
    // writes that the turn ended, so the next start sends its stored reply
    // whole, without the interrupted notice.
    EXPECT_FALSE(common::testing::run_to_end(replies->let_ends_finish(std::chrono::seconds(0))));
    ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "stopped.db"));
    auto after_stop = channel::testing::outbox_at(dir.path / "stopped.db");
    auto left_by_stop = channel::testing::take_left_now(*after_stop);
    ASSERT_EQ(left_by_stop.size(), 1U);
    EXPECT_TRUE(left_by_stop[0].undelivered);
    auto stop_log = std::make_shared<DeliveryLog>();
    common::testing::run_to_end(channel::testing::tell_all(std::make_shared<RelayBench::Sender>(stop_log),
                                                           std::move(left_by_stop), stored.reader(),
                                                           RetryPlan{.replies = after_stop}));
    const auto whole = stop_log->snapshot();
    ASSERT_EQ(whole.size(), 1U);
    const std::string sent_whole = whole[0].message.text.value_or("");
    EXPECT_TRUE(sent_whole.starts_with("the stored reply")) << sent_whole;
    EXPECT_EQ(sent_whole.find(kInterruptedText), std::string::npos) << sent_whole;

    // Not killed: the final goes out and the reply is crossed off.
    bench.log->release_held();
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    EXPECT_TRUE(replies->now().empty());
    EXPECT_TRUE(channel::testing::left_at(dir.path / "open.db").empty());
  }
}

// The reply is noted open before its placeholder is posted: a run killed
// while the platform takes the placeholder leaves it known to the next start.
TEST(BridgeRelayEnd, AReplyIsNotedOpenBeforeItsPlaceholderIsPosted) {
  common::testing::TempDir dir{"relay-open-replies"};
  auto replies = channel::testing::outbox_at(dir.path / "open.db");
  RelayBench bench;
  bench.log->hold_prefix = std::string(kThinkingText);
  ai_agent::EventBroadcast events(64);
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.turn_id = "turn-1";
  turn.events = events.subscribe();
  RelayDeps deps = bench.deps_on(std::make_shared<common::testing::ManualClock>());
  deps.open_replies = replies;
  bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
  ASSERT_TRUE(wait_until([&] { return bench.log->held_now() == 1; }));
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0], (OpenReply{"telegram", "c1", "", "conv-1"}));
  // Posted: the entry names the placeholder.
  bench.log->release_held();
  ASSERT_TRUE(wait_until([&] {
    auto now = replies->now();
    return now.size() == 1 && now[0].message_id == "m1";
  }));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  EXPECT_TRUE(replies->now().empty());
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

// ---- a platform that pushes back ----

// A sender whose every call the case answers: nothing (delivered) or the
// platform's refusal; every call is recorded, refused or not.
class PushBackSender final : public ChannelSender {
 public:
  using Answer = std::function<std::optional<ChannelError>(const testing::Delivery&, int call)>;
  explicit PushBackSender(Answer answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    auto refused = record(testing::Delivery{false, chat_id, "m" + std::to_string(sends_ + 1), message});
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return "m" + std::to_string(++sends_);
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    auto refused = record(testing::Delivery{true, chat_id, id, message});
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return ChannelResult<void>{};
  }
  std::vector<testing::Delivery> calls() {
    std::lock_guard hold(mutex_);
    return calls_;
  }

 private:
  std::optional<ChannelError> record(testing::Delivery delivery) {
    std::lock_guard hold(mutex_);
    calls_.push_back(delivery);
    return answer_(delivery, static_cast<int>(calls_.size()));
  }
  Answer answer_;
  std::mutex mutex_;
  std::vector<testing::Delivery> calls_;
  int sends_ = 0;
};

ChannelError rate_limited(std::chrono::milliseconds wait) {
  return ChannelError::send_failed("Too Many Requests: retry after " + std::to_string(wait.count() / 1000))
      .with_retry_after(wait);
}

bool is_moved_note(const testing::Delivery& d) { return d.message.text == kMovedReplyText; }

// The final message of a reply: the last call that carries the buttons (the
// note a placeholder gets when the reply went as a new message aside).
std::optional<testing::Delivery> final_call(const std::vector<testing::Delivery>& calls) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->message.buttons && !is_moved_note(*it)) return *it;
  return std::nullopt;
}

// A Telegram relay of one turn on `events` through `sender`, its retries
// waiting on `clock` and its edit times read from `now`.
void start_telegram_relay(RelayBench& bench, std::shared_ptr<PushBackSender> sender,
                          std::shared_ptr<common::testing::ManualClock> clock,
                          ai_agent::EventBroadcast& events,
                          std::function<std::chrono::steady_clock::time_point()> now) {
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.events = events.subscribe();
  RelayDeps deps;
  deps.sender = std::move(sender);
  deps.pending_media = std::make_shared<PendingMediaStore>();
  deps.retry_clock = std::move(clock);
  deps.retry_random = [] { return 0.0; };  // no jitter: the waits as the policy's table says
  deps.clock = std::move(now);
  bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
}

TEST(BridgeRelayPushBack, TheFinalTextArrivesWithinTheRetryBound) {
  using namespace std::chrono_literals;
  using Delivery = testing::Delivery;
  struct Case {
    std::string name;
    PushBackSender::Answer answer;
    std::vector<std::chrono::milliseconds> waits;  // the relay's sleeps, in order
    bool final_is_edit;                            // else a new message
    std::string final_text;
    bool final_html;
    std::string log;                 // a line the relay logs ("" for none asked)
    bool placeholder_noted = false;  // the placeholder ends as the note pointing to the new message
  };
  const auto is_final = [](const Delivery& d) { return d.message.buttons.has_value(); };
  const std::vector<Case> cases = {
      {"placeholder 429 twice, then sent",
       [](const Delivery& d, int call) -> std::optional<ChannelError> {
         if (!d.edit && call <= 2) return rate_limited(call == 1 ? 3000ms : 1500ms);
         return std::nullopt;
       },
       {3000ms, 2000ms},  // the retry time, or the back-off when longer
       true,
       "<b>hi</b> there",
       true,
       "platform asked to wait"},
      {"final edit 429, then edited",
       [is_final, refusals = std::make_shared<int>(0)](const Delivery& d,
                                                       int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d) && (*refusals)++ == 0) return rate_limited(2000ms);
         return std::nullopt;
       },
       {2000ms},
       true,
       "<b>hi</b> there",
       true,
       ""},
      {"a server error on the final edit waits the default second",
       [is_final, refusals = std::make_shared<int>(0)](const Delivery& d,
                                                       int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d) && (*refusals)++ == 0)
           return ChannelError::platform_api("500 Internal Server Error").with_retry_after(kServerFaultWait);
         return std::nullopt;
       },
       {1000ms},
       true,
       "<b>hi</b> there",
       true,
       ""},
      {"final edit of an unknown message: a new message",
       [is_final](const Delivery& d, int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d))
           return ChannelError::send_failed("Bad Request: message to edit not found");
         return std::nullopt;
       },
       {},
       false,
       "<b>hi</b> there",
       true,
       "final edit failed, sending the reply as a new message"},
      {"final edit refused for good: a new message, the placeholder points to it",
       [is_final](const Delivery& d, int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d) && !is_moved_note(d))
           return ChannelError::send_failed("Bad Request: message can't be edited");
         return std::nullopt;
       },
       {},
       false,
       "<b>hi</b> there",
       true,
       "final edit failed, sending the reply as a new message",
       true},
      {"markup refused: the plain text, the reason logged",
       [](const Delivery& d, int) -> std::optional<ChannelError> {
         if (d.message.parse_mode)
           return ChannelError::send_failed("Bad Request: can't parse entities: Unsupported start tag")
               .with_markup_refused();
         return std::nullopt;
       },
       {},
       true,
       "**hi** there",
       false,
       "can't parse entities"},
      {"no placeholder at all: the reply as a new message",
       [](const Delivery& d, int) -> std::optional<ChannelError> {
         if (!d.edit && !d.message.buttons) return ChannelError::send_failed("Forbidden: bot was blocked");
         return std::nullopt;
       },
       {},
       false,
       "<b>hi</b> there",
       true,
       "failed to send thinking message"},
      {"a long retry time honoured until a minute has passed, then a new message",
       [is_final](const Delivery& d, int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d) && !is_moved_note(d)) return rate_limited(45000ms);
         return std::nullopt;
       },
       {45000ms, 45000ms},
       false,
       "<b>hi</b> there",
       true,
       "final edit failed",
       true},
      {"a retry time past the longest wait is not waited for",
       [is_final](const Delivery& d, int) -> std::optional<ChannelError> {
         if (d.edit && is_final(d) && !is_moved_note(d)) return rate_limited(kLongestRetryWait + 1000ms);
         return std::nullopt;
       },
       {},
       false,
       "<b>hi</b> there",
       true,
       "final edit failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
    auto sender = std::make_shared<PushBackSender>(c.answer);
    auto clock = std::make_shared<common::testing::ManualClock>();
    ai_agent::EventBroadcast events(64);
    start_telegram_relay(bench, sender, clock, events, [clock] { return clock->now(); });
    events.send(text_event("**hi** there"));
    events.send(finish_event());
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    const auto calls = sender->calls();
    EXPECT_EQ(clock->sleeps(), c.waits);
    const auto last = final_call(calls);
    ASSERT_TRUE(last);
    // Nothing after the final message but the placeholder's note.
    std::vector<Delivery> shown;
    std::ranges::copy_if(calls, std::back_inserter(shown),
                         [](const Delivery& d) { return !is_moved_note(d); });
    EXPECT_EQ(shown.back().message.text, last->message.text);
    if (c.placeholder_noted) {
      // After the final: the placeholder's edit into the note, which ends it.
      EXPECT_TRUE(calls.back().edit);
      EXPECT_EQ(calls.back().message_id, "m1");
      EXPECT_TRUE(is_moved_note(calls.back()));
      EXPECT_TRUE(calls.back().message.buttons && calls.back().message.buttons->empty());
    }
    EXPECT_EQ(last->edit, c.final_is_edit);
    EXPECT_EQ(last->message.text, c.final_text);
    EXPECT_EQ(last->message.parse_mode.has_value(), c.final_html);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
    EXPECT_FALSE(log.contains("could not be delivered")) << log.text();
  }
}

TEST(BridgeRelayPushBack, StreamingEditsPauseUnderARateLimitAndAFailureThatStaysIsLogged) {
  using namespace std::chrono_literals;
  RelayBench bench;
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  // Every edit is refused with a 10 s retry time, and so is every send after
  // the placeholder: the reply cannot be shown.
  auto sender =
      std::make_shared<PushBackSender>([](const testing::Delivery& d, int) -> std::optional<ChannelError> {
        if (!d.edit && !d.message.buttons) return std::nullopt;
        return rate_limited(10000ms);
      });
  auto clock = std::make_shared<common::testing::ManualClock>();
  ai_agent::EventBroadcast events(64);
  // The relay's reads of the clock tell the test where it is.
  auto reads = std::make_shared<std::atomic<int>>(0);
  start_telegram_relay(bench, sender, clock, events, [clock, reads] {
    ++*reads;
    return clock->now();
  });
  ASSERT_TRUE(wait_until([&] { return sender->calls().size() == 1; }));  // the placeholder
  events.send(text_event("a"));  // edited at once: refused, the edits pause for 10 s
  // Reads: the start; "a"'s check, the pause's start and its edit time.
  ASSERT_TRUE(wait_until([&] { return reads->load() == 4; }));
  ASSERT_EQ(sender->calls().size(), 2u);
  clock->advance(1000ms);
  events.send(text_event("b"));       // within the pause: not tried
  events.send(tool_event("search"));  // nor the tool line
  // Reads: "b"'s check, the pause check, its edit time; the tool line's pause check.
  ASSERT_TRUE(wait_until([&] { return reads->load() == 8; }));
  EXPECT_EQ(sender->calls().size(), 2u);
  clock->advance(10000ms);
  events.send(text_event("c"));  // past it: tried again
  ASSERT_TRUE(wait_until([&] { return sender->calls().size() == 3; }));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
  const auto calls = sender->calls();
  EXPECT_EQ(calls[2].message.text, "abc");
  // The final text: tried as an edit until a minute of waiting has passed
  // (never sooner than the 10 s asked, the back-off once longer), then as a
  // new message as long.
  const std::vector<std::chrono::milliseconds> pass = {10000ms, 10000ms, 10000ms, 10000ms, 16000ms, 30000ms};
  std::size_t finals = 0;
  for (const auto& d : calls) finals += d.message.buttons ? 1 : 0;
  EXPECT_EQ(finals, 2 * (pass.size() + 1));
  std::vector<std::chrono::milliseconds> both = pass;
  both.insert(both.end(), pass.begin(), pass.end());
  EXPECT_EQ(clock->sleeps(), both);
  EXPECT_TRUE(log.contains("channel reply could not be delivered")) << log.text();
  EXPECT_TRUE(log.contains("Too Many Requests: retry after 10")) << log.text();
}

// A platform out for 25 s (every call after the placeholder refused as a
// server fault, on the injected clock), and a plugin disabled for 20 s and
// enabled again ("Plugin not found"): the final edit is tried with growing
// waits and arrives after the outage, as the edit of the placeholder.
TEST(BridgeRelayPushBack, TheFinalArrivesAfterAnOutageAndAfterItsPluginsReturn) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<ChannelError()> refusal;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"a 25 s outage of the platform",
       [] { return ChannelError::platform_api("502 Bad Gateway").with_retry_after(kServerFaultWait); },
       "platform asked to wait"},
      {"the plugin disabled and enabled again", [] { return ChannelError::plugin_not_found("telegram"); },
       "plugin not running, waiting for its return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
    auto clock = std::make_shared<common::testing::ManualClock>();
    const auto outage_end = std::chrono::steady_clock::time_point{} + 25s;
    auto sender = std::make_shared<PushBackSender>(
        [clock, outage_end, &c](const testing::Delivery&, int call) -> std::optional<ChannelError> {
          if (call > 1 && clock->now() < outage_end) return c.refusal();
          return std::nullopt;
        });
    ai_agent::EventBroadcast events(64);
    start_telegram_relay(bench, sender, clock, events, [clock] { return clock->now(); });
    ASSERT_TRUE(wait_until([&] { return sender->calls().size() == 1; }));
    events.send(text_event("**hi** there"));
    events.send(finish_event());
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    EXPECT_EQ(clock->sleeps(),
              (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms}));
    const auto calls = sender->calls();
    const auto last = final_call(calls);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->edit);
    EXPECT_EQ(last->message_id, "m1");
    EXPECT_EQ(last->message.text, "<b>hi</b> there");
    EXPECT_TRUE(log.contains(c.log)) << log.text();
    EXPECT_FALSE(log.contains("could not be delivered")) << log.text();
  }
}

// With the outbox beside it, a relay whose final a platform keeps refusing
// is its plugin's probe: its waits stay at the first one (1 s, never sooner
// than the platform asked) instead of growing, so that sends that work again
// are seen at once even when nothing else tells. A minute of waiting still
// bounds it.
TEST(BridgeRelayPushBack, ARelaysFinalProbesAnOutageAtItsFirstWaitWithTheOutboxBeside) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    ChannelError refusal;
    std::chrono::milliseconds wait;  // each of the relay's sleeps
  };
  const std::vector<Case> cases = {
      {"a server fault (1 s asked)",
       ChannelError::platform_api("502 Bad Gateway").with_retry_after(kServerFaultWait), 1s},
      {"a rate limit of 3 s: never sooner", rate_limited(3s), 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    common::testing::TempDir dir{"relay-probe"};
    auto clock = std::make_shared<common::testing::ManualClock>();
    const auto outage_end = std::chrono::steady_clock::time_point{} + 25s;
    auto sender = std::make_shared<PushBackSender>(
        [clock, outage_end, &c](const testing::Delivery&, int call) -> std::optional<ChannelError> {
          if (call > 1 && clock->now() < outage_end) return c.refusal;
          return std::nullopt;
        });
    ai_agent::EventBroadcast events(64);
    AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.events = events.subscribe();
    RelayDeps deps;
    deps.sender = sender;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = clock;
    deps.retry_random = [] { return 0.0; };
    deps.clock = [clock] { return clock->now(); };
    deps.open_replies = channel::testing::outbox_at(dir.path / "open.db");
    bench.start(RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps, std::move(turn));
    ASSERT_TRUE(wait_until([&] { return sender->calls().size() == 1; }));
    events.send(text_event("the reply"));
    events.send(finish_event());
    ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
    const auto sleeps = clock->sleeps();
    ASSERT_FALSE(sleeps.empty());
    for (const auto& slept : sleeps) EXPECT_EQ(slept, c.wait);
    // Tried again until the outage ended, and taken at its first try after.
    EXPECT_EQ(static_cast<long>(sleeps.size()), 25s / c.wait + (25s % c.wait != 0ms ? 1 : 0));
    const auto last = final_call(sender->calls());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->message.text, "the reply");
  }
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
  auto shutdown =
      boost::asio::co_spawn(bench.io_, tasks->shutdown(std::chrono::seconds(60)), boost::asio::use_future);
  shutdown.get();
}

}  // namespace
}  // namespace mirbex::channel::bridge
