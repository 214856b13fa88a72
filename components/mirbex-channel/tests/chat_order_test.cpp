// A chat reads in turn order by place: a reply's final that edits its
// placeholder shows where the placeholder was posted, one sent as a message
// of its own shows at the bottom when it goes. Through an outage of the
// platform's sends, each turn's answer still shows below the one before.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/orchestrator.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/events.hpp"
#include "outbox_fixture.hpp"

namespace mirbex::channel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::finish_event;
using testing::text_event;
using testing::wait_until;

// A chat as its users see it: a message sent goes at the bottom, an edit
// changes one in its place. While the platform is down every send and edit
// is refused as a server fault, with its retry time.
class ChatScreen final : public ChannelSender {
 public:
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    if (down_) co_return std::unexpected(outage());
    const std::string id = "m" + std::to_string(++next_id_);
    chats_[chat_id].push_back({id, message.text.value_or("")});
    sent_.push_back(std::move(message));
    co_return id;
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    if (down_) co_return std::unexpected(outage());
    for (auto& shown : chats_[chat_id]) {
      if (shown.id != id) continue;
      shown.text = message.text.value_or("");
      co_return ChannelResult<void>{};
    }
    co_return std::unexpected(ChannelError::platform_api("message to edit not found"));
  }
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string, std::string, std::string) override {
    co_return ChannelResult<void>{};
  }

  void set_down(bool down) {
    std::lock_guard hold(mutex_);
    down_ = down;
  }
  // Every message sent (not the edits), in order.
  std::vector<UnifiedOutgoingMessage> sent() const {
    std::lock_guard hold(mutex_);
    return sent_;
  }
  // The chat's messages, top to bottom.
  std::vector<std::string> reads(const std::string& chat_id) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    if (auto it = chats_.find(chat_id); it != chats_.end())
      for (const auto& shown : it->second) out.push_back(shown.text);
    return out;
  }

 private:
  struct Shown {
    std::string id;
    std::string text;
  };
  static ChannelError outage() {
    return ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait);
  }
  mutable std::mutex mutex_;
  bool down_ = false;
  int next_id_ = 0;
  std::map<std::string, std::vector<Shown>> chats_;
  std::vector<UnifiedOutgoingMessage> sent_;
};

// Relays of one chat's turns, on the outbox of a database file; the waits
// of a second or more are held on `clock` (the outbox's pace passes).
class ChatTurns {
 public:
  ChatTurns() : thread_([this] { io.run(); }) { (void)channel::testing::take_left_now(*replies); }
  ~ChatTurns() {
    outbox->cancel_all();
    work_.reset();
    thread_.join();
  }

  struct Turn {
    ai_agent::EventBroadcast events{64};
    std::atomic<bool> done{false};
    std::string id;
  };

  // Turn `n` of the chat's conversation, answering message "asked-<n>",
  // its stored reply "reply <n>".
  Turn& start(int n) {
    auto& turn = *turns.emplace_back(std::make_unique<Turn>());
    turn.id = "turn-" + std::to_string(n);
    AgentTurn agent;
    agent.conversation_id = "conv-1";
    agent.turn_id = turn.id;
    agent.message_id = "asked-" + std::to_string(n);
    agent.events = turn.events.subscribe();
    agent.turn_events = bus.subscribe();
    testing::spawn_relay(io, RelayConfig{"telegram", "c1", 500, PluginType::Telegram}, deps(),
                         std::move(agent), turn.done);
    return turn;
  }
  // What the chat's relays (and the bridge's own messages) go through.
  RelayDeps deps() const {
    RelayDeps deps;
    deps.sender = screen;
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = clock;
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = replies;
    deps.outbox_tasks = outbox;
    deps.stored_reply =
        [](std::string,
           std::string asked) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
      co_return std::optional<std::string>("reply " + asked.substr(asked.find('-') + 1));
    };
    return deps;
  }
  // The bridge answers a command in the chat (send_action_response); true
  // once it has sent or held it. The answer keeps its dependencies (taken
  // by reference) in its own frame, and what it sets outlives a wait that
  // gave up.
  bool answer(ActionResponse response) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(io, answer_in_chat(deps(), std::move(response)),
                          [answered](std::exception_ptr) { answered->store(true); });
    return wait_until([&] { return answered->load(); });
  }
  static boost::asio::awaitable<void> answer_in_chat(RelayDeps relay, ActionResponse response) {
    std::string platform = "telegram";
    std::string chat_id = "c1";
    co_await send_action_response(relay, std::move(platform), std::move(chat_id), std::move(response));
  }
  // The placeholder of a turn that is over, refused through an outage, is
  // not tried once its tries went past a rate limit's (two more held waits
  // let go here).
  void pass_placeholder_tries() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(wait_until([&] { return clock->waiting(std::chrono::seconds(1)) == 1; }));
      clock->release(std::chrono::seconds(1));
    }
  }
  // The turn's agent writes its reply and the turn ends.
  void end(Turn& turn, int n) {
    turn.events.send(text_event("reply " + std::to_string(n)));
    turn.events.send(finish_event());
    bus.publish("conv-1",
                conversation::event::TurnEnded{turn.id, conversation::TurnOutcome::Ok, std::nullopt});
  }

  boost::asio::io_context io;
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");
  common::testing::TempDir dir{"mirbex-chat-order"};
  std::shared_ptr<OpenReplies> replies = channel::testing::outbox_at(dir.path / "open.db");
  std::shared_ptr<common::testing::GateClock> clock =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
  std::shared_ptr<ChatScreen> screen = std::make_shared<ChatScreen>();
  conversation::ConversationEvents bus;
  std::vector<std::unique_ptr<Turn>> turns;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  std::thread thread_;
};

// Whether `text` is the final of reply `n` (its text, with its buttons).
bool is_final_of(const std::string& text, int n) { return text.starts_with("reply " + std::to_string(n)); }

// The platform's sends go out while a chat's turns run: the first turn's
// placeholder is refused and tried until its turn ends, its final refused
// and held for the outbox, and the relay ends (the chat's next message is
// taken up at once). The next turns' placeholders wait behind the held
// final, which lands as a message of its own: the second turn ends first
// and its final waits behind the first's; the third's placeholder is posted
// only once both went. The chat reads 1, 2, 3 top to bottom, no placeholder
// left standing.
TEST(ChatOrder, EachTurnsAnswerShowsBelowTheOneBeforeThroughAnOutageOfSends) {
  ChatTurns chat;
  chat.screen->set_down(true);
  auto& first = chat.start(1);
  // Its placeholder refused, waiting for the next try.
  ASSERT_TRUE(wait_until([&] { return chat.clock->waiting(1s) == 1; }));
  chat.end(first, 1);
  // The turn over, the placeholder is not tried again past a rate limit's
  // tries; the final is refused once and held, the relay over.
  ASSERT_NO_FATAL_FAILURE(chat.pass_placeholder_tries());
  ASSERT_TRUE(wait_until([&] { return first.done.load(); }));
  ASSERT_TRUE(wait_until([&] { return chat.clock->waiting(1s) == 1; }));
  ASSERT_EQ(chat.replies->now().size(), 1U);
  EXPECT_TRUE(chat.replies->now()[0].undelivered);

  auto& second = chat.start(2);
  ASSERT_TRUE(wait_until([&] { return chat.replies->now().size() == 2; }));
  chat.end(second, 2);
  ASSERT_TRUE(wait_until([&] { return second.done.load(); }));
  auto& third = chat.start(3);
  ASSERT_TRUE(wait_until([&] { return chat.replies->now().size() == 3; }));
  // Nothing of the third was tried: its placeholder waits.
  EXPECT_EQ(chat.clock->waiting(1s), 1U);
  EXPECT_TRUE(chat.screen->reads("c1").empty());

  chat.screen->set_down(false);
  chat.clock->release(1s);
  // The held finals go, then the third's placeholder is posted below them.
  ASSERT_TRUE(wait_until([&] { return chat.screen->reads("c1").size() == 3; }));
  EXPECT_EQ(chat.screen->reads("c1").back(), std::string(kThinkingText));
  chat.end(third, 3);
  ASSERT_TRUE(wait_until([&] { return third.done.load() && chat.replies->now().empty(); }));
  const auto reads = chat.screen->reads("c1");
  ASSERT_EQ(reads.size(), 3U);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(is_final_of(reads[n - 1], n)) << n << ": " << reads[n - 1];
}

// The answer to a command ("/new") refused while the platform's sends are
// out is held as a final is: kept in the store with its buttons (a restart
// meanwhile sends it as it was), and sent once the platform takes it again,
// behind the chat's held final that lands as a message of its own.
TEST(ChatOrder, ACommandsAnswerRefusedDuringAnOutageIsHeldAndSentInTheChatsOrder) {
  ChatTurns chat;
  chat.screen->set_down(true);
  auto& first = chat.start(1);
  ASSERT_TRUE(wait_until([&] { return chat.clock->waiting(1s) == 1; }));
  chat.end(first, 1);
  ASSERT_NO_FATAL_FAILURE(chat.pass_placeholder_tries());
  ASSERT_TRUE(wait_until([&] { return first.done.load() && chat.clock->waiting(1s) == 1; }));
  ActionResponse created;
  created.text = "New session created.\nAgent: mirbex\nSession: s1";
  created.buttons = ButtonRows{{ActionButton{"Help", "help.show", std::nullopt}}};
  ASSERT_TRUE(chat.answer(created));
  ASSERT_EQ(chat.replies->now().size(), 2U);
  const OpenReply answer = chat.replies->now()[1];
  EXPECT_TRUE(answer.undelivered);
  EXPECT_FALSE(answer.message.empty());

  // A restart now sends it from the store, whole.
  ASSERT_TRUE(channel::testing::snapshot_outbox(chat.dir.path / "open.db", chat.dir.path / "restart.db"));
  {
    auto next = channel::testing::outbox_at(chat.dir.path / "restart.db");
    auto left = channel::testing::left_chats_now(*next);
    auto screen = std::make_shared<ChatScreen>();
    auto tasks = std::make_shared<common::async::TaskGroup>(chat.io.get_executor(), "restart");
    RetryPlan plan{.clock = chat.clock, .random = [] { return 0.0; }, .replies = next, .outbox = tasks};
    StoredTurnReply stored =
        [](std::string, std::string) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
      co_return std::optional<std::string>("reply 1");
    };
    boost::asio::co_spawn(chat.io, tell_interrupted(screen, std::move(left), stored, plan),
                          boost::asio::detached);
    ASSERT_TRUE(wait_until([&] { return next->drained(); }));
    const auto sent = screen->sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(is_final_of(sent[0].text.value_or(""), 1)) << sent[0].text.value_or("");
    EXPECT_EQ(sent[1].text, created.text);
    EXPECT_EQ(sent[1].buttons, created.buttons);
  }

  chat.screen->set_down(false);
  chat.clock->release(1s);
  ASSERT_TRUE(wait_until([&] { return chat.replies->drained(); }));
  const auto reads = chat.screen->reads("c1");
  ASSERT_EQ(reads.size(), 2U);
  EXPECT_TRUE(is_final_of(reads[0], 1)) << reads[0];
  EXPECT_EQ(reads[1], *created.text);
  EXPECT_EQ(chat.screen->sent().back().buttons, created.buttons);
}

// With nothing held in the chat, a command's answer the platform refuses
// for now is held at its first refusal and tried on the relay's waits: sent
// once, when the platform takes it.
TEST(ChatOrder, ACommandsAnswerRefusedForNowIsSentOnceWhenThePlatformTakesIt) {
  ChatTurns chat;
  chat.screen->set_down(true);
  ActionResponse status;
  status.text = "Session: s1";
  ASSERT_TRUE(chat.answer(status));
  ASSERT_EQ(chat.replies->now().size(), 1U);
  ASSERT_TRUE(wait_until([&] { return chat.clock->waiting(1s) == 1; }));
  chat.screen->set_down(false);
  chat.clock->release(1s);
  ASSERT_TRUE(wait_until([&] { return chat.replies->drained(); }));
  EXPECT_EQ(chat.screen->reads("c1"), std::vector<std::string>{"Session: s1"});
}

}  // namespace
}  // namespace mirbex::channel::bridge
