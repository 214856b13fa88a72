// The drain of the finals held through an outage while the server runs
// (the bridge's own messages and the relays' finals the platform refused):
// once the platform is back, the cross-offs of the finals delivered
// together share a commit, yet a crash at any moment of the drain sends
// again at most the one final each chat had on the wire, and loses none.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bridge/outbox_held.hpp"
#include "bridge/outbox_messages.hpp"
#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "outbox_fixture.hpp"

namespace mirbex::channel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A platform that refuses every send as a server fault while it is out,
// and takes each once it is back (which it signals: next_return). With a
// store's file given, each send it takes first copies the store as a
// crash at that moment leaves it.
class ReturningPlatform final : public ChannelSender {
 public:
  using Point = channel::testing::StoreAtEachSend::Point;

  ReturningPlatform(std::filesystem::path db_file = {}, std::filesystem::path dir = {}) {
    if (!db_file.empty()) crashes_.emplace(std::move(db_file), std::move(dir));
  }

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    ++tries_;
    if (login_refused_) {
      co_return std::unexpected(
          ChannelError::platform_api("HTTP 401 Unauthorized: session expired").with_credential_refused());
    }
    if (down_) {
      co_return std::unexpected(
          ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(1ms));
    }
    const std::string text = message.text.value_or("");
    if (crashes_) crashes_->take(text);
    delivered_.insert(text);
    took_[chat_id].push_back(text);
    co_return "m-" + std::to_string(delivered_.size());
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage) override {
    std::lock_guard hold(mutex_);
    if (down_) {
      co_return std::unexpected(
          ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(1ms));
    }
    co_return ChannelResult<void>{};
  }
  std::shared_ptr<common::async::Event> next_return(const std::string&) override {
    std::lock_guard hold(mutex_);
    return back_;
  }
  bool login_given_up(const std::string&) override {
    std::lock_guard hold(mutex_);
    return login_refused_ && login_given_up_;
  }

  void set_down() {
    std::lock_guard hold(mutex_);
    down_ = true;
  }
  // Sends are refused for the bot's login (expired) until come_back; with
  // `given_up`, the plugin's own polls were refused too and it gave the
  // login up, else it still polls with it.
  void expire_login(bool given_up = true) {
    std::lock_guard hold(mutex_);
    login_refused_ = true;
    login_given_up_ = given_up;
  }
  // Sends taken again with the same login (no new login, no return).
  void take_login_again() {
    std::lock_guard hold(mutex_);
    login_refused_ = false;
  }
  // Sends tried, taken or refused.
  int tries() const {
    std::lock_guard hold(mutex_);
    return tries_;
  }
  // The platform answers again (or, for an expired login, a new login
  // brought the plugin up again).
  void come_back() {
    std::shared_ptr<common::async::Event> back;
    {
      std::lock_guard hold(mutex_);
      down_ = false;
      login_refused_ = false;
      back = std::exchange(back_, std::make_shared<common::async::Event>());
    }
    back->set();
  }
  std::size_t taken() const {
    std::lock_guard hold(mutex_);
    return delivered_.size();
  }
  std::map<std::string, std::vector<std::string>> took() const {
    std::lock_guard hold(mutex_);
    return took_;
  }
  std::vector<Point> points() const { return crashes_ ? crashes_->points() : std::vector<Point>{}; }

 private:
  std::optional<channel::testing::StoreAtEachSend> crashes_;
  mutable std::mutex mutex_;
  bool down_ = false;
  bool login_refused_ = false;
  bool login_given_up_ = false;
  int tries_ = 0;
  std::shared_ptr<common::async::Event> back_ = std::make_shared<common::async::Event>();
  std::set<std::string> delivered_;
  std::map<std::string, std::vector<std::string>> took_;
};

std::string answer_text(int chat, int turn) {
  return "answer c" + std::to_string(chat) + "-" + std::to_string(turn);
}

// One run of the server: the outbox over `file` (its writes counted), its
// tasks on a thread of their own, at the outbox's pace on the steady clock.
class LiveRun {
 public:
  explicit LiveRun(const std::filesystem::path& file)
      : replies(channel::testing::counted_outbox_at(file, writes)), thread_([this] { io.run(); }) {}
  ~LiveRun() {
    outbox->cancel_all();
    work_.reset();
    thread_.join();
  }

  // `turns` messages to each of `chats` chats of the bridge's own, sent
  // while `platform` is out: each chat's first is refused, the others wait
  // behind it; true once all are held.
  bool hold(const std::shared_ptr<ReturningPlatform>& platform, int chats, int turns) {
    platform->set_down();
    auto held = std::make_shared<std::atomic<int>>(0);
    RetryPlan plan{.clock = nullptr, .random = [] { return 0.0; }, .replies = replies, .outbox = outbox};
    for (int turn = 1; turn <= turns; ++turn) {
      for (int chat = 1; chat <= chats; ++chat) {
        auto one = [](std::shared_ptr<ChannelSender> sender, std::string chat_id, std::string text,
                      RetryPlan plan,
                      std::shared_ptr<std::atomic<int>> held) -> boost::asio::awaitable<void> {
          co_await send_or_hold(std::move(sender), "telegram", std::move(chat_id),
                                build_final_message(std::move(text)), std::move(plan));
          held->fetch_add(1);
        };
        boost::asio::co_spawn(io,
                              one(platform, "c" + std::to_string(chat), answer_text(chat, turn), plan, held),
                              boost::asio::detached);
      }
    }
    return wait_until([&] { return held->load() == chats * turns; });
  }
  // Every held final is over and its cross-off written.
  bool drained() {
    return wait_until([&] { return replies->now().empty() && outbox->running() == 0; });
  }

  std::shared_ptr<std::atomic<int>> writes;
  std::shared_ptr<OpenReplies> replies;
  boost::asio::io_context io;
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  std::thread thread_;
};

// A final the platform refused for the bot's login, the plugin having given
// that login up (its own polls refused too), is not tried again with the
// refused token on the outbox's back-off: it waits for the new login (the
// plugin coming up again), its day at most, and goes once then. While the
// plugin still polls with that login, the refusal may pass: the final is
// tried again when its wait ends, no new login needed.
TEST(OutboxLiveDrain, AFinalRefusedForTheBotsLoginWaitsForTheNewLoginOnlyOnceThePluginGaveItUp) {
  for (const bool given_up : {true, false}) {
    SCOPED_TRACE(given_up ? "the login given up" : "the login still polling");
    common::testing::TempDir dir{"mirbex-live-login"};
    LiveRun run(dir.path / "open.db");
    auto platform = std::make_shared<ReturningPlatform>();
    platform->expire_login(given_up);
    auto clock = std::make_shared<common::testing::GateClock>();
    RetryPlan plan{
        .clock = clock, .random = [] { return 0.0; }, .replies = run.replies, .outbox = run.outbox};
    auto one = [](std::shared_ptr<ChannelSender> sender, RetryPlan plan) -> boost::asio::awaitable<void> {
      co_await send_or_hold(std::move(sender), "telegram", "c1", build_final_message("the answer"),
                            std::move(plan));
    };
    boost::asio::co_spawn(run.io, one(platform, plan), boost::asio::detached);
    ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; })) << clock->waiting();
    EXPECT_EQ(clock->waiting(kUndeliveredKeep), given_up ? 1U : 0U);
    EXPECT_EQ(platform->tries(), 1);
    if (given_up) {
      platform->come_back();
    } else {
      platform->take_login_again();
      clock->open();
    }
    ASSERT_TRUE(run.drained());
    EXPECT_EQ(platform->tries(), 2);
    EXPECT_EQ(platform->took(), (std::map<std::string, std::vector<std::string>>{{"c1", {"the answer"}}}));
  }
}

// The finals of ten chats held through an outage go once the platform is
// back, each once and each chat's in their order, and their cross-offs
// share commits: far fewer writes than finals (one each before), none of
// them left held.
TEST(OutboxLiveDrain, FinalsWokenAtThePlatformsReturnAreCrossedOffInSharedCommits) {
  constexpr int kChats = 10;
  constexpr int kTurns = 3;
  common::testing::TempDir dir{"mirbex-outbox-live-drain"};
  const auto file = dir.path / "open.db";
  auto platform = std::make_shared<ReturningPlatform>();
  {
    LiveRun run(file);
    (void)channel::testing::left_chats_now(*run.replies);
    ASSERT_TRUE(run.hold(platform, kChats, kTurns));
    EXPECT_EQ(channel::testing::outbox_rows(file), kChats * kTurns);
    const int writes_before = run.writes->load();
    platform->come_back();
    ASSERT_TRUE(run.drained());
    EXPECT_LT(run.writes->load() - writes_before, kChats * kTurns / 2);
  }
  const auto took = platform->took();
  ASSERT_EQ(took.size(), static_cast<std::size_t>(kChats));
  for (int chat = 1; chat <= kChats; ++chat) {
    std::vector<std::string> expected;
    for (int turn = 1; turn <= kTurns; ++turn) expected.push_back(answer_text(chat, turn));
    EXPECT_EQ(took.at("c" + std::to_string(chat)), expected);
  }
  EXPECT_EQ(channel::testing::outbox_rows(file), 0);
}

// A crash at any moment of that drain (the store as it was committed when
// a final went on the wire): of the chat whose final is being sent, no
// final it delivered before is still held (its cross-off was written before
// this try); of any other chat, at most one; and every final not delivered
// yet is still held.
TEST(OutboxLiveDrain, ACrashInTheDrainSendsAgainAtMostTheOneFinalEachChatHadInFlightAndLosesNone) {
  constexpr int kChats = 3;
  constexpr int kTurns = 4;
  common::testing::TempDir dir{"mirbex-outbox-live-crash"};
  const auto file = dir.path / "open.db";
  auto platform = std::make_shared<ReturningPlatform>(file, dir.path);
  {
    LiveRun run(file);
    (void)channel::testing::left_chats_now(*run.replies);
    ASSERT_TRUE(run.hold(platform, kChats, kTurns));
    platform->come_back();
    ASSERT_TRUE(run.drained());
  }
  std::set<std::string> all;
  for (int chat = 1; chat <= kChats; ++chat)
    for (int turn = 1; turn <= kTurns; ++turn) all.insert(answer_text(chat, turn));
  const auto points = platform->points();
  ASSERT_EQ(points.size(), all.size());
  for (const auto& point : points) {
    SCOPED_TRACE(point.sending);
    ASSERT_FALSE(point.left.empty());
    std::set<std::string> held;
    for (const auto& reply : channel::testing::left_at(point.left)) {
      const auto kept = kept_message_of(reply.message);
      ASSERT_TRUE(kept.has_value());
      held.insert(kept->text.value_or(""));
    }
    std::map<std::string, int> again;  // chat: finals a next start would send twice
    for (const auto& text : held) {
      if (text == point.sending || point.delivered.contains(text)) ++again[text.substr(7, 2)];
    }
    const std::string sending_chat = point.sending.substr(7, 2);
    for (const auto& [chat, n] : again) {
      EXPECT_LE(n, 1) << chat;
      if (chat == sending_chat) {
        for (const auto& text : point.delivered)
          if (text.substr(7, 2) == chat) {
            EXPECT_FALSE(held.contains(text)) << text;
          }
      }
    }
    // None lost: whatever was not delivered yet is still held.
    for (const auto& text : all) {
      if (!point.delivered.contains(text)) {
        EXPECT_TRUE(held.contains(text)) << text;
      }
    }
  }
  EXPECT_EQ(channel::testing::outbox_rows(file), 0);
}

// A new turn's reply in a chat whose final was held through the outage:
// its placeholder waits behind the held final, and once that final is
// delivered it waits too until the final's cross-off is written (it is
// no held final, which would write it before its try), so that a crash
// after the placeholder went never sends the final again.
TEST(OutboxLiveDrain, ANewTurnsPlaceholderBehindAHeldFinalGoesOnlyOnceItsCrossOffIsWritten) {
  common::testing::TempDir dir{"mirbex-outbox-live-relay"};
  const auto file = dir.path / "open.db";
  auto platform = std::make_shared<ReturningPlatform>(file, dir.path);
  std::atomic<bool> done{false};
  ai_agent::EventBroadcast events{64};
  {
    LiveRun run(file);
    (void)channel::testing::left_chats_now(*run.replies);
    ASSERT_TRUE(run.hold(platform, 1, 1));
    AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.turn_id = "turn-1";
    turn.message_id = "asked-1";
    turn.events = events.subscribe();
    RelayDeps deps;
    deps.sender = platform;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = run.replies;
    deps.outbox_tasks = run.outbox;
    deps.notice_delay = []() -> boost::asio::awaitable<void> {
      common::async::Notify never;
      co_await never.notified();
    };
    testing::spawn_relay(run.io, RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, std::move(deps),
                         std::move(turn), done);
    ASSERT_TRUE(wait_until([&] { return run.replies->now().size() == 2; }));
    platform->come_back();
    // The held final, then the placeholder of the turn still running.
    ASSERT_TRUE(wait_until([&] { return platform->points().size() == 2; }));
    events.send(testing::text_event("the new turn's reply"));
    events.send(testing::finish_event());
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    ASSERT_TRUE(run.drained());
  }
  const auto points = platform->points();
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[0].sending, answer_text(1, 1));
  EXPECT_EQ(points[1].sending, kThinkingText);
  ASSERT_FALSE(points[1].left.empty());
  for (const auto& reply : channel::testing::left_at(points[1].left)) {
    const auto kept = kept_message_of(reply.message);
    EXPECT_FALSE(kept && kept->text == answer_text(1, 1)) << points[1].sending;
  }
  EXPECT_EQ(channel::testing::outbox_rows(file), 0);
}

}  // namespace
}  // namespace mirbex::channel::bridge
