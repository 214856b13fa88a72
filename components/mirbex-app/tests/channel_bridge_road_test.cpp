// The chat bridge on the server's own services: a chat message from a
// paired user becomes a turn of the built-in engine (against the loopback
// stand-in model service), whose reply reaches the chat as placeholder,
// edits and a final edit with buttons; "/new" starts a fresh session, whose
// next message gets a conversation of its own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "router/channel/channel_bridge.hpp"
#include "services/app_services.hpp"

namespace channel_bridge_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;

struct RoadLog {
  std::mutex mutex;
  std::vector<std::pair<bool, channel::UnifiedOutgoingMessage>> items;  // (edit, message)
  std::vector<std::pair<bool, channel::UnifiedOutgoingMessage>> snapshot() {
    std::lock_guard hold(mutex);
    return items;
  }
};

class RoadPlugin final : public channel::ChannelPlugin {
 public:
  explicit RoadPlugin(std::shared_ptr<RoadLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<channel::ChannelResult<void>> initialize(channel::PluginConfig,
                                                                  channel::PluginCallbacks) override {
    co_return channel::ChannelResult<void>{};
  }
  boost::asio::awaitable<channel::ChannelResult<void>> start() override {
    co_return channel::ChannelResult<void>{};
  }
  boost::asio::awaitable<channel::ChannelResult<void>> stop() override {
    co_return channel::ChannelResult<void>{};
  }
  boost::asio::awaitable<channel::ChannelResult<std::string>> send_message(
      std::string, channel::UnifiedOutgoingMessage message) override {
    std::lock_guard hold(log_->mutex);
    log_->items.emplace_back(false, std::move(message));
    co_return "m" + std::to_string(log_->items.size());
  }
  boost::asio::awaitable<channel::ChannelResult<void>> edit_message(
      std::string, std::string, channel::UnifiedOutgoingMessage message) override {
    std::lock_guard hold(log_->mutex);
    log_->items.emplace_back(true, std::move(message));
    co_return channel::ChannelResult<void>{};
  }
  std::optional<channel::BotInfo> bot_info() const override { return std::nullopt; }
  channel::PluginType plugin_type() const override { return channel::PluginType::Telegram; }
  channel::PluginStatus status() const override { return channel::PluginStatus::Running; }
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::shared_ptr<RoadLog> log_;
};

boost::asio::awaitable<channel::ChannelResult<void>> road_enable(
    std::shared_ptr<channel::ChannelManager> manager, std::shared_ptr<RoadLog> log) {
  auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
  channel::PluginFactory factory = [log](channel::PluginType) { return std::make_unique<RoadPlugin>(log); };
  channel::ChannelResult<void> out;
  out = co_await manager->enable_plugin("telegram", std::move(config), std::move(factory));
  co_return out;
}

boost::asio::awaitable<bool> road_say(channel::IncomingSender tx, std::string text) {
  channel::UnifiedIncomingMessage message;
  message.id = "in";
  message.chat_id = "chat-1";
  message.user = channel::UnifiedUser{"tg-user", "Tester", std::nullopt};
  message.content.text = std::move(text);
  message.platform = channel::PluginType::Telegram;
  bool sent = false;
  sent = co_await tx.send(std::move(message));
  co_return sent;
}

TEST(ChannelBridgeRoad, AChatMessageBecomesAnEngineTurnAndNewStartsAFreshConversation) {
  common::testing::TempDir dir{"mirbex-channel-road"};
  auto db = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  app::AppConfig config;
  config.data_dir = dir.path;
  // The engine's guide relay is the real program, not this test program.
  config.relay_executable = MIRBEX_CORE_BINARY;
  common::async::Runtime rt(2);
  auto built = rt.block_on(app::AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto services = *built;

  engine_agent::testing::StandInLlm llm;
  db::CreateProviderParams params;
  params.platform = "anthropic";
  params.name = "stand-in";
  params.base_url = llm.base_url();
  params.api_key_encrypted = *common::encrypt_string("stand-in-key", services->data_key());
  params.models = R"(["stand-in-model"])";
  auto provider =
      rt.block_on(db::SqliteProviderRepository(*db, services->data_key()).create(std::move(params)));
  ASSERT_TRUE(provider.has_value());
  auto prefs = std::make_shared<db::SqliteClientPreferenceRepository>(*db, std::nullopt);
  auto stored = rt.block_on(
      prefs->upsert_batch({{"assistant.telegram.agent", R"({"agent_type":"mirbex"})"},
                           {"assistant.telegram.defaultModel",
                            R"({"id":")" + provider->id + R"(","use_model":"stand-in-model"})"}}));
  ASSERT_TRUE(stored.has_value());

  auto channel_repo = std::make_shared<db::SqliteChannelRepository>(*db);
  auto [mtx, mrx] =
      common::async::Channel<channel::UnifiedIncomingMessage>::make(channel::kChannelQueueCapacity);
  auto [ctx, crx] = common::async::Channel<channel::ConfirmPair>::make(channel::kChannelQueueCapacity);
  auto manager = std::make_shared<channel::ChannelManager>(rt.executor(), channel_repo, services->event_bus(),
                                                           services->data_key(), mtx, ctx);
  auto log = std::make_shared<RoadLog>();
  ASSERT_TRUE(rt.block_on(road_enable(manager, log)).has_value());
  auto pairing = std::make_shared<channel::PairingService>(channel_repo, services->event_bus());
  auto sessions = std::make_shared<channel::SessionManager>(channel_repo);
  auto settings = std::make_shared<channel::channel_settings::ChannelSettingsService>(prefs);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "channel-road");
  app::ChannelBridgeParts parts{manager, pairing, sessions, settings, channel_repo, tasks};
  auto bridge = rt.block_on(app::start_channel_bridge(*services, parts, std::move(mrx), std::move(crx)));

  // An unknown user gets a code; once approved, a message is a turn.
  ASSERT_TRUE(rt.block_on(road_say(mtx, "hello?")));
  ASSERT_TRUE(common::testing::wait_until([&] { return log->snapshot().size() == 1; }, 60s));
  const auto code_text = log->snapshot()[0].second.text.value_or("");
  const auto at = code_text.find("code: *");
  ASSERT_NE(at, std::string::npos) << code_text;
  ASSERT_TRUE(rt.block_on(pairing->approve_pairing(code_text.substr(at + 7, 6))).has_value());

  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  ASSERT_TRUE(rt.block_on(road_say(mtx, "say hello")));
  auto final_edit = [&](std::size_t from) {
    auto items = log->snapshot();
    for (std::size_t i = from; i < items.size(); ++i) {
      if (items[i].first && items[i].second.buttons) return items[i].second.text.value_or("");
    }
    return std::string();
  };
  ASSERT_TRUE(common::testing::wait_until([&] { return !final_edit(1).empty(); }, 60s))
      << log->snapshot().size();
  EXPECT_EQ(final_edit(1), "hello from the <b>engine</b>");
  EXPECT_EQ(log->snapshot()[1].second.text, "⏳ Thinking...");
  const auto first_session = rt.block_on(sessions->get_active_sessions());
  ASSERT_TRUE(first_session.has_value());
  ASSERT_EQ(first_session->size(), 1U);
  ASSERT_TRUE((*first_session)[0].conversation_id);
  const std::string first_conversation = *(*first_session)[0].conversation_id;

  // "/new", then a message: a conversation of its own.
  const auto before_new = log->snapshot().size();
  ASSERT_TRUE(rt.block_on(road_say(mtx, "/new")));
  ASSERT_TRUE(common::testing::wait_until([&] { return log->snapshot().size() > before_new; }, 60s));
  EXPECT_TRUE(log->snapshot()[before_new].second.text.value_or("").starts_with(
      "New session created.\nAgent: mirbex"));
  engine_agent::testing::ScriptedReply second;
  second.text = {"again"};
  llm.push(second);
  const auto before_second = log->snapshot().size();
  ASSERT_TRUE(rt.block_on(road_say(mtx, "and again")));
  ASSERT_TRUE(common::testing::wait_until([&] { return !final_edit(before_second).empty(); }, 60s));
  EXPECT_EQ(final_edit(before_second), "again");
  const auto now_sessions = rt.block_on(sessions->get_active_sessions());
  ASSERT_TRUE(now_sessions.has_value());
  ASSERT_EQ(now_sessions->size(), 1U);
  ASSERT_TRUE((*now_sessions)[0].conversation_id);
  EXPECT_NE(*(*now_sessions)[0].conversation_id, first_conversation);

  // A desktop turn holds the chat's conversation: the chat's next message
  // cannot reach the agent, and the chat is told why.
  engine_agent::testing::ScriptedReply held;
  held.text = {"still thinking"};
  held.hold_open = true;
  llm.push(held);
  auto system_user = rt.block_on(services->user_repo()->get_system_user());
  ASSERT_TRUE(system_user.has_value() && system_user->has_value());
  api_types::conversation::SendMessageRequest desktop;
  desktop.content = "from the desktop";
  // The chat's last turn may still be settling after its final edit: the
  // desktop send is taken once that turn has let go of the conversation.
  std::string refused;
  ASSERT_TRUE(common::testing::wait_until(
      [&] {
        auto claimed = rt.block_on(services->conversation_service()->send_message(
            (*system_user)->id, *(*now_sessions)[0].conversation_id, desktop, services->task_manager()));
        if (!claimed) refused = claimed.error().to_string();
        return claimed.has_value();
      },
      60s))
      << refused;
  const auto before_busy = log->snapshot().size();
  ASSERT_TRUE(rt.block_on(road_say(mtx, "are you there?")));
  ASSERT_TRUE(common::testing::wait_until([&] { return log->snapshot().size() > before_busy; }, 60s));
  const auto busy_line = log->snapshot()[before_busy].second.text.value_or("");
  EXPECT_TRUE(busy_line.starts_with("❌ Message send failed: ")) << busy_line;
  EXPECT_NE(busy_line.find("busy"), std::string::npos) << busy_line;

  mtx = {};
  ctx = {};
  rt.block_on(manager->stop_all());
  (void)rt.block_on(tasks->shutdown(60s));
  rt.block_on(services->stop());
}

}  // namespace channel_bridge_road_tests
