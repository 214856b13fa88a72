// A reply through an outage of the platform longer than the relay's retries,
// end to end against a loopback Bot API over TLS: Telegram answers sends and
// edits with closed connections and 5xx pages for as long as the test says,
// and every final reaches the chat once when it is back, its placeholder
// replaced (also when the next start finds the reply in the file).

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/open_replies.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "platform_standins.hpp"
#include "plugins/telegram/plugin.hpp"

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

const std::string kMe =
    R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})";

// Telegram's Bot API while it can be out: sends and edits are answered by a
// closed connection and a 502 page in turn while `down`.
class OutageBotApi {
 public:
  void set_down(bool down) { down_ = down; }
  int refused() const { return refused_.load(); }
  // The sends and edits Telegram took: (method, body).
  std::vector<std::pair<std::string, std::string>> taken() const {
    std::lock_guard hold(mutex_);
    return taken_;
  }
  std::string base() const { return api_.base(); }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target.find("/getMe") != std::string::npos) {
      conn.send(json_reply(200, kMe));
      return;
    }
    const bool edit = req.target.find("/editMessageText") != std::string::npos;
    if (down_) {
      // A closed connection before the answer, then a gateway's page.
      if (refused_.fetch_add(1) % 2 == 1) conn.send(json_reply(502, gateway_page(502), "text/html"));
      return;
    }
    int id = 0;
    {
      std::lock_guard hold(mutex_);
      taken_.emplace_back(edit ? "editMessageText" : "sendMessage", req.body);
      id = static_cast<int>(taken_.size());
    }
    conn.send(json_reply(200, R"({"ok":true,"result":{"message_id":)" + std::to_string(id) +
                                  R"(,"chat":{"id":5,"type":"private"},"date":1}})"));
  }

  std::atomic<bool> down_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> taken_;
  channel::testing::RestStandIn api_{
      [this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
};

// The plugin as the relays' sender.
class PluginSender final : public ChannelSender {
 public:
  explicit PluginSender(std::shared_ptr<ChannelPlugin> plugin) : plugin_(std::move(plugin)) {}
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    return plugin_->send_message(std::move(chat_id), std::move(message));
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    return plugin_->edit_message(std::move(chat_id), std::move(id), std::move(message));
  }

 private:
  std::shared_ptr<ChannelPlugin> plugin_;
};

TEST(ChatOutage, AFinalRefusedByClosedConnectionsAnd5xxPagesReachesTheChatOnceWhenTelegramIsBack) {
  common::testing::TempDir dir{"mirbex-chat-outage"};
  OutageBotApi telegram;
  auto plugin = std::make_shared<plugins::telegram::TelegramPlugin>(
      plugins::PlatformDeps{.http = channel::testing::trusting_client(),
                            .hosts = {{"telegram_api", telegram.base()}},
                            .clock = std::make_shared<common::testing::ManualClock>(),
                            .jitter = [] { return 0.0; }});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto outbox = std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");
  struct Stop {
    boost::asio::io_context& io;
    decltype(work)& guard;
    std::thread& thread;
    std::shared_ptr<common::async::TaskGroup> tasks;
    ~Stop() {
      tasks->cancel_all();
      guard.reset();
      thread.join();
    }
  } stop{io, work, thread, outbox};
  channel::testing::Queues queues;
  PluginConfig config;
  config.credentials.token = "123:SECRET";
  auto init =
      boost::asio::co_spawn(io, plugin->initialize(config, queues.callbacks()), boost::asio::use_future);
  ASSERT_TRUE(init.get());

  auto replies = std::make_shared<OpenReplies>(dir.path / "open.json");
  auto clock = std::make_shared<common::testing::GateClock>(relay_wait);
  ai_agent::EventBroadcast events(64);
  AgentTurn turn;
  turn.conversation_id = "conv-1";
  turn.turn_id = "turn-1";
  turn.events = events.subscribe();
  RelayDeps deps;
  deps.sender = std::make_shared<PluginSender>(plugin);
  deps.pending_media = std::make_shared<PendingMediaStore>();
  deps.retry_clock = clock;
  deps.retry_random = [] { return 0.0; };
  deps.open_replies = replies;
  deps.outbox_tasks = outbox;
  std::atomic<bool> done{false};
  testing::spawn_relay(io, RelayConfig{"telegram", "5", 500, PluginType::Telegram}, deps, std::move(turn),
                       done);
  ASSERT_TRUE(wait_until([&] { return telegram.taken().size() == 1 && replies->now().size() == 1; }));
  ASSERT_EQ(telegram.taken()[0].first, "sendMessage");  // the placeholder, message 1

  telegram.set_down(true);
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  // Both kinds of failure were met, the relay ended, its final waits in the
  // outbox, kept in the file for a start that would come meanwhile.
  ASSERT_TRUE(wait_until([&] { return done.load() && clock->waiting(5s) == 1; }));
  EXPECT_GE(telegram.refused(), 14);
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0], (OpenReply{"telegram", "5", "1", "conv-1", true}));
  std::filesystem::copy_file(dir.path / "open.json", dir.path / "at-a-restart.json");
  auto left = OpenReplies(dir.path / "at-a-restart.json").take_left();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(left[0].undelivered);

  // Still out at the outbox's first try, back for the second.
  clock->release(5s);
  ASSERT_TRUE(wait_until([&] { return clock->waiting(10s) == 1; }));
  telegram.set_down(false);
  clock->release(10s);
  ASSERT_TRUE(wait_until([&] { return replies->now().empty(); }));
  const auto taken = telegram.taken();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[1].first, "editMessageText");
  EXPECT_NE(taken[1].second.find(R"("message_id":1)"), std::string::npos) << taken[1].second;
  EXPECT_NE(taken[1].second.find("the whole reply"), std::string::npos) << taken[1].second;
  EXPECT_EQ(taken[1].second.find(std::string(kThinkingText)), std::string::npos) << taken[1].second;
}

}  // namespace
}  // namespace mirbex::channel::bridge
