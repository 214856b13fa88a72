// A reply through an outage of the platform longer than the relay's retries,
// end to end against loopback stand-ins of the Telegram, Slack and Discord
// APIs over TLS: the platform answers sends and edits with closed
// connections and 5xx pages for as long as the test says, and every final
// reaches the chat once when it is back, its placeholder replaced (the reply
// in the file meanwhile, for a start that would come). And Weixin's expired
// login: a reply refused for the token is held with the context of the
// message it answers and sent with it once a new login gave the bot another.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/outbox_held.hpp"
#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "platform_standins.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/weixin/plugin.hpp"
#include "outbox_fixture.hpp"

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

// A relay's road through an outage: its io thread, the outbox's tasks, the
// open replies' file, the relays' clock (their waits pass, the outbox's are
// held) and the turn's events.
class RelayRoad {
 public:
  RelayRoad() : thread_([this] { io.run(); }) {}
  ~RelayRoad() {
    outbox->cancel_all();
    work_.reset();
    thread_.join();
  }
  ChannelResult<void> initialize(ChannelPlugin& plugin, PluginConfig config) {
    auto init = boost::asio::co_spawn(io, plugin.initialize(std::move(config), queues.callbacks()),
                                      boost::asio::use_future);
    return init.get();
  }
  // Runs a relay of one turn through `deps` (the road's own parts added).
  void start_relay(RelayConfig config, RelayDeps deps) {
    AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.turn_id = "turn-1";
    turn.events = events.subscribe();
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = clock;
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = replies;
    deps.outbox_tasks = outbox;
    testing::spawn_relay(io, std::move(config), std::move(deps), std::move(turn), done);
  }
  // The relay ended: its final waits for the outbox's first try.
  // The relay ended and its final waits in the outbox (its first back-off).
  bool ended_into_the_outbox() {
    return wait_until([&] { return done.load() && clock->waiting(5s) == 1; });
  }
  // The outbox's first try meets the platform as it is, `between` changes
  // it before the second, which delivers the final: until no reply is open.
  // Refused there, the final alone in the outbox is its platform's probe
  // (`second`; one refused for the bot's credentials is none: it waits its
  // back-off, 10 s).
  bool delivered_at_the_second_try(const std::function<void()>& between,
                                   std::chrono::milliseconds first = 5s,
                                   std::chrono::milliseconds second = kOutboxProbeWait) {
    clock->release(first);
    if (!wait_until([&] { return clock->waiting(second) == 1; })) return false;
    between();
    clock->release(second);
    return wait_until([&] { return replies->now().empty(); });
  }
  // The open replies' file as a start would find it now.
  std::vector<OpenReply> left_at_a_restart() {
    const auto copy = dir.path / ("at-a-restart-" + std::to_string(++restarts_) + ".db");
    EXPECT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", copy));
    return channel::testing::left_at(copy);
  }

  boost::asio::io_context io;
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");
  channel::testing::Queues queues;
  common::testing::TempDir dir{"mirbex-chat-outage"};
  std::shared_ptr<OpenReplies> replies = channel::testing::outbox_at(dir.path / "open.db");
  std::shared_ptr<common::testing::GateClock> clock = std::make_shared<common::testing::GateClock>(relay_wait);
  ai_agent::EventBroadcast events{64};
  std::atomic<bool> done{false};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  int restarts_ = 0;
  std::thread thread_;
};

class ChatOutage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChatOutage, AFinalRefusedByClosedConnectionsAnd5xxPagesReachesTheChatOnceWhenThePlatformIsBack) {
  const Platform& platform = platforms()[GetParam()];
  OutageApi api(platform);
  auto plugin = platform.make(plugins::PlatformDeps{.http = channel::testing::trusting_client(),
                                                    .hosts = {{platform.host_key, api.base()}},
                                                    .clock = std::make_shared<common::testing::ManualClock>(),
                                                    .jitter = [] { return 0.0; }});
  RelayRoad road;
  auto initialized = road.initialize(*plugin, platform.config());
  ASSERT_TRUE(initialized) << initialized.error().display();
  auto& replies = road.replies;
  RelayDeps deps;
  deps.sender = std::make_shared<PluginSender>(plugin);
  road.start_relay(RelayConfig{platform.name, platform.chat_id, 500, platform.type}, deps);
  ASSERT_TRUE(wait_until([&] { return api.taken().size() == 1 && replies->now().size() == 1; }));
  ASSERT_FALSE(platform.is_edit(api.taken()[0]));  // the placeholder, message 1

  api.set_down(true);
  road.events.send(text_event("the whole reply"));
  road.events.send(finish_event());
  // Both kinds of failure were met, the relay ended, its final waits in the
  // outbox, kept in the file for a start that would come meanwhile.
  ASSERT_TRUE(road.ended_into_the_outbox());
  EXPECT_GE(api.refused(), 14);
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_TRUE(replies->now()[0].undelivered);
  auto left = road.left_at_a_restart();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(left[0].undelivered);
  EXPECT_FALSE(left[0].message_id.empty());

  // Still out at the outbox's first try, back for the second.
  ASSERT_TRUE(road.delivered_at_the_second_try([&] { api.set_down(false); }));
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

// The plugin instance the manager has now: a new login replaces it.
class ReplacedSender final : public ChannelSender {
 public:
  void set(std::shared_ptr<ChannelPlugin> plugin) {
    std::lock_guard hold(mutex_);
    plugin_ = std::move(plugin);
  }
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    auto plugin = current();
    co_return co_await plugin->send_message(std::move(chat_id), std::move(message));
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    auto plugin = current();
    co_return co_await plugin->edit_message(std::move(chat_id), std::move(id), std::move(message));
  }

 private:
  std::shared_ptr<ChannelPlugin> current() {
    std::lock_guard hold(mutex_);
    return plugin_;
  }
  std::mutex mutex_;
  std::shared_ptr<ChannelPlugin> plugin_;
};

TEST(WeixinExpiredLogin, AReplyRefusedForTheTokenIsSentWithItsMessagesContextAfterTheNewLogin) {
  // The bot API takes only the new login's token; the old one is answered
  // -14, as an expired session is.
  std::mutex mutex;
  std::vector<RecordedRequest> taken;
  std::atomic<int> refused{0};
  channel::testing::RestStandIn api([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.headers.get("authorization") == "Bearer new-token") {
      {
        std::lock_guard hold(mutex);
        taken.push_back(req);
      }
      conn.send(json_reply(200, R"({"ret":0})"));
      return;
    }
    ++refused;
    conn.send(json_reply(200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})"));
  });
  RelayRoad road;
  auto logged_in = [&](std::string token) -> std::shared_ptr<ChannelPlugin> {
    auto plugin = std::make_shared<plugins::weixin::WeixinPlugin>(
        plugins::weixin::WeixinSettings{.http = channel::testing::trusting_client(),
                                        .api_base = api.base(),
                                        .cdn_base = api.base() + "/c2c",
                                        .clock = std::make_shared<common::testing::ManualClock>()});
    PluginConfig config;
    config.credentials.bot_token = std::move(token);
    config.credentials.account_id = "acc-1";
    auto initialized = road.initialize(*plugin, std::move(config));
    EXPECT_TRUE(initialized) << initialized.error().display();
    return plugin;
  };
  auto sender = std::make_shared<ReplacedSender>();
  sender->set(logged_in("old-token"));
  auto& replies = road.replies;
  RelayDeps deps;
  deps.sender = sender;
  deps.notice_delay = []() -> boost::asio::awaitable<void> {
    common::async::Notify never;
    co_await never.notified();
  };
  // The message the turn answers came before a restart: the plugin never
  // saw it, its context comes with the turn.
  RelayConfig config{"weixin", "u1", 500, PluginType::Weixin};
  config.reply_to = "m-in";
  config.reply_context = "ctx-in";
  road.start_relay(config, deps);
  ASSERT_TRUE(wait_until([&] { return replies->now().size() == 1; }));
  road.events.send(text_event("the whole reply"));
  road.events.send(finish_event());

  // Refused once for the token (the same token is not tried again at once):
  // the relay ended, its reply waits in the outbox, kept in the file with
  // the message it answers and that message's context.
  ASSERT_TRUE(road.ended_into_the_outbox());
  EXPECT_EQ(refused.load(), 1);
  const OpenReply kept{"weixin", "u1", "", "conv-1", true, "m-in", "ctx-in"};
  ASSERT_EQ(replies->now(), std::vector<OpenReply>{kept});
  EXPECT_EQ(road.left_at_a_restart(), std::vector<OpenReply>{kept});

  // Still the old login at the outbox's first try; the new one before the
  // second, a new instance that knows nothing of the message.
  ASSERT_TRUE(road.delivered_at_the_second_try(
      [&] {
        EXPECT_EQ(refused.load(), 2);
        sender->set(logged_in("new-token"));
      },
      5s, 10s));
  std::lock_guard hold(mutex);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_TRUE(taken[0].target.starts_with("/ilink/bot/sendmessage")) << taken[0].target;
  auto body = common::json::parse(taken[0].body);
  ASSERT_TRUE(body) << taken[0].body;
  EXPECT_EQ((*body)["msg"]["context_token"], "ctx-in") << taken[0].body;
  EXPECT_EQ((*body)["msg"]["item_list"][0]["text_item"]["text"], "the whole reply") << taken[0].body;
  EXPECT_EQ(refused.load(), 2);
}

}  // namespace
}  // namespace mirbex::channel::bridge
