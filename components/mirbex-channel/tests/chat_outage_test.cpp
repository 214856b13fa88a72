// A reply through an outage of the platform longer than the relay's retries,
// end to end against loopback stand-ins of the Telegram, Slack and Discord
// APIs over TLS: the platform answers sends and edits with closed
// connections and 5xx pages for as long as the test says, and every final
// reaches the chat once when it is back, its placeholder replaced (the reply
// in the file meanwhile, for a start that would come).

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
#include "plugins/discord/plugin.hpp"
#include "plugins/slack/plugin.hpp"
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

// What differs between the platforms: the plugin, the calls its check makes
// (answered at once), and how a send, an edit and its answer look.
struct Platform {
  const char* name;
  PluginType type;
  std::string chat_id;
  std::function<std::shared_ptr<ChannelPlugin>(plugins::PlatformDeps)> make;
  std::function<PluginConfig()> config;
  std::string host_key;
  // The answer of a call of the check (none: a send or an edit).
  std::function<std::optional<std::string>(const RecordedRequest&)> check_answer;
  std::function<bool(const RecordedRequest&)> is_edit;
  std::function<std::string(int id)> sent_answer;
  // Whether an edit request is of message `id`.
  std::function<bool(const RecordedRequest&, int id)> edits;
};

bool target_has(const RecordedRequest& req, std::string_view part) {
  return req.target.find(part) != std::string::npos;
}

std::string slack_ts(int id) { return "1700000000.00000" + std::to_string(id); }

const std::vector<Platform>& platforms() {
  static const std::vector<Platform> all{
      {"telegram", PluginType::Telegram, "5",
       [](plugins::PlatformDeps d) {
         return std::make_shared<plugins::telegram::TelegramPlugin>(std::move(d));
       },
       [] {
         PluginConfig c;
         c.credentials.token = "123:SECRET";
         return c;
       },
       "telegram_api",
       [](const RecordedRequest& req) -> std::optional<std::string> {
         if (!target_has(req, "/getMe")) return std::nullopt;
         return R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})";
       },
       [](const RecordedRequest& req) { return target_has(req, "/editMessageText"); },
       [](int id) {
         return R"({"ok":true,"result":{"message_id":)" + std::to_string(id) +
                R"(,"chat":{"id":5,"type":"private"},"date":1}})";
       },
       [](const RecordedRequest& req, int id) {
         return req.body.find(R"("message_id":)" + std::to_string(id)) != std::string::npos;
       }},
      {"slack", PluginType::Slack, "C1",
       [](plugins::PlatformDeps d) { return std::make_shared<plugins::slack::SlackPlugin>(std::move(d)); },
       [] {
         PluginConfig c;
         c.credentials.bot_token = "xoxb-SECRET";
         c.credentials.extra["app_token"] = "xapp-SECRET";
         return c;
       },
       "slack_api",
       [](const RecordedRequest& req) -> std::optional<std::string> {
         if (target_has(req, "/auth.test")) return R"({"ok":true,"user_id":"UBOT","user":"helper"})";
         if (target_has(req, "/apps.connections.open")) return R"({"ok":true,"url":"wss://x"})";
         return std::nullopt;
       },
       [](const RecordedRequest& req) { return target_has(req, "/chat.update"); },
       [](int id) { return R"({"ok":true,"channel":"C1","ts":")" + slack_ts(id) + R"("})"; },
       [](const RecordedRequest& req, int id) {
         return req.body.find(R"("ts":")" + slack_ts(id) + "\"") != std::string::npos;
       }},
      {"discord", PluginType::Discord, "900",
       [](plugins::PlatformDeps d) {
         return std::make_shared<plugins::discord::DiscordPlugin>(std::move(d));
       },
       [] {
         PluginConfig c;
         c.credentials.bot_token = "SECRET";
         return c;
       },
       "discord_api",
       [](const RecordedRequest& req) -> std::optional<std::string> {
         if (!target_has(req, "/users/@me")) return std::nullopt;
         return R"({"id":"42","username":"helper","bot":true})";
       },
       [](const RecordedRequest& req) { return req.method == "PATCH"; },
       [](int id) { return R"({"id":")" + std::to_string(id) + R"("})"; },
       [](const RecordedRequest& req, int id) {
         return req.target.ends_with("/messages/" + std::to_string(id));
       }},
  };
  return all;
}

// A platform's API while it can be out: sends and edits are answered by a
// closed connection and a 502 page in turn while `down`.
class OutageApi {
 public:
  explicit OutageApi(const Platform& platform) : platform_(platform) {}
  void set_down(bool down) { down_ = down; }
  int refused() const { return refused_.load(); }
  // The sends and edits the platform took.
  std::vector<RecordedRequest> taken() const {
    std::lock_guard hold(mutex_);
    return taken_;
  }
  std::string base() const { return api_.base(); }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    if (auto answer = platform_.check_answer(req)) {
      conn.send(json_reply(200, *answer));
      return;
    }
    if (down_) {
      // A closed connection before the answer, then a gateway's page.
      if (refused_.fetch_add(1) % 2 == 1) conn.send(json_reply(502, gateway_page(502), "text/html"));
      return;
    }
    int id = 0;
    {
      std::lock_guard hold(mutex_);
      taken_.push_back(req);
      id = static_cast<int>(taken_.size());
    }
    conn.send(json_reply(200, platform_.sent_answer(id)));
  }

  const Platform& platform_;
  std::atomic<bool> down_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> taken_;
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

class ChatOutage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChatOutage, AFinalRefusedByClosedConnectionsAnd5xxPagesReachesTheChatOnceWhenThePlatformIsBack) {
  const Platform& platform = platforms()[GetParam()];
  common::testing::TempDir dir{"mirbex-chat-outage"};
  OutageApi api(platform);
  auto plugin = platform.make(plugins::PlatformDeps{.http = channel::testing::trusting_client(),
                                                    .hosts = {{platform.host_key, api.base()}},
                                                    .clock = std::make_shared<common::testing::ManualClock>(),
                                                    .jitter = [] { return 0.0; }});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto outbox = std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");
  struct Stop {
    decltype(work)& guard;
    std::thread& thread;
    std::shared_ptr<common::async::TaskGroup> tasks;
    ~Stop() {
      tasks->cancel_all();
      guard.reset();
      thread.join();
    }
  } stop{work, thread, outbox};
  channel::testing::Queues queues;
  auto init = boost::asio::co_spawn(io, plugin->initialize(platform.config(), queues.callbacks()),
                                    boost::asio::use_future);
  auto initialized = init.get();
  ASSERT_TRUE(initialized) << initialized.error().display();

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
  testing::spawn_relay(io, RelayConfig{platform.name, platform.chat_id, 500, platform.type}, deps,
                       std::move(turn), done);
  ASSERT_TRUE(wait_until([&] { return api.taken().size() == 1 && replies->now().size() == 1; }));
  ASSERT_FALSE(platform.is_edit(api.taken()[0]));  // the placeholder, message 1

  api.set_down(true);
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  // Both kinds of failure were met, the relay ended, its final waits in the
  // outbox, kept in the file for a start that would come meanwhile.
  ASSERT_TRUE(wait_until([&] { return done.load() && clock->waiting(5s) == 1; }));
  EXPECT_GE(api.refused(), 14);
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_TRUE(replies->now()[0].undelivered);
  std::filesystem::copy_file(dir.path / "open.json", dir.path / "at-a-restart.json");
  auto left = OpenReplies(dir.path / "at-a-restart.json").take_left();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(left[0].undelivered);
  EXPECT_FALSE(left[0].message_id.empty());

  // Still out at the outbox's first try, back for the second.
  clock->release(5s);
  ASSERT_TRUE(wait_until([&] { return clock->waiting(10s) == 1; }));
  api.set_down(false);
  clock->release(10s);
  ASSERT_TRUE(wait_until([&] { return replies->now().empty(); }));
  const auto taken = api.taken();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_TRUE(platform.is_edit(taken[1])) << taken[1].target;
  EXPECT_TRUE(platform.edits(taken[1], 1)) << taken[1].target << " " << taken[1].body;
  EXPECT_NE(taken[1].body.find("the whole reply"), std::string::npos) << taken[1].body;
  EXPECT_EQ(taken[1].body.find(std::string(kThinkingText)), std::string::npos) << taken[1].body;
}

INSTANTIATE_TEST_SUITE_P(EditablePlatforms, ChatOutage, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(platforms()[info.param].name);
                         });

}  // namespace
}  // namespace mirbex::channel::bridge
