#pragma once
// The chat bridge on the server's own services, for the roads that drive it
// from a chat: a real SQLite file and the application's services, a channel
// manager whose Telegram plugin records every send and edit, and the bridge
// started on its queues.
//
//   BridgeRoad road{"mirbex-channel-road"};
//   ASSERT_NO_FATAL_FAILURE(road.start({{"assistant.telegram.agent", R"({"agent_type":"mirbex"})"}}));
//   ASSERT_NO_FATAL_FAILURE(road.pair());
//   ASSERT_TRUE(road.say("hello"));
//   ASSERT_NO_FATAL_FAILURE(road.restart());  // the same database file and data folder
//   road.stop();

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/channel/manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/startup.hpp"
#include "router/modules/channel/channel_bridge.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::testing::channel_road {

using namespace std::chrono_literals;

// One call the bridge made on the plugin: a send (whose id the plugin gave
// back) or an edit of an earlier send.
struct RoadItem {
  bool edit = false;
  std::string message_id;
  channel::UnifiedOutgoingMessage message;
};

struct RoadLog {
  std::mutex mutex;
  std::vector<RoadItem> items;
  std::vector<RoadItem> snapshot() {
    std::lock_guard hold(mutex);
    return items;
  }
  std::size_t size() {
    std::lock_guard hold(mutex);
    return items.size();
  }
};

class RoadPlugin final : public channel::ChannelPlugin {
 public:
  explicit RoadPlugin(std::shared_ptr<RoadLog> log, channel::PluginType type = channel::PluginType::Telegram)
      : log_(std::move(log)), type_(type) {}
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
    std::string id = "m" + std::to_string(log_->items.size() + 1);
    log_->items.push_back(RoadItem{false, id, std::move(message)});
    co_return id;
  }
  boost::asio::awaitable<channel::ChannelResult<void>> edit_message(
      std::string, std::string message_id, channel::UnifiedOutgoingMessage message) override {
    std::lock_guard hold(log_->mutex);
    log_->items.push_back(RoadItem{true, std::move(message_id), std::move(message)});
    co_return channel::ChannelResult<void>{};
  }
  std::optional<channel::BotInfo> bot_info() const override { return std::nullopt; }
  channel::PluginType plugin_type() const override { return type_; }
  channel::PluginStatus status() const override { return channel::PluginStatus::Running; }
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::shared_ptr<RoadLog> log_;
  channel::PluginType type_;
};

inline boost::asio::awaitable<channel::ChannelResult<void>> road_enable(
    std::shared_ptr<channel::ChannelManager> manager, std::shared_ptr<RoadLog> log,
    channel::PluginType type) {
  auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
  channel::PluginFactory factory = [log](channel::PluginType t) {
    return std::make_unique<RoadPlugin>(log, t);
  };
  channel::ChannelResult<void> out;
  out = co_await manager->enable_plugin(std::string(channel::to_string(type)), std::move(config),
                                        std::move(factory));
  co_return out;
}

inline boost::asio::awaitable<bool> road_say(channel::IncomingSender tx, std::string text,
                                             channel::PluginType type, std::string user) {
  channel::UnifiedIncomingMessage message;
  message.id = "in";
  message.chat_id = "chat-1";
  message.user = channel::UnifiedUser{std::move(user), "Tester", std::nullopt};
  message.content.text = std::move(text);
  message.platform = type;
  bool sent = false;
  sent = co_await tx.send(std::move(message));
  co_return sent;
}

// A press of one of the bot's buttons by the test's chat user.
inline boost::asio::awaitable<bool> road_press(channel::IncomingSender tx, std::string action,
                                               std::optional<std::map<std::string, std::string>> params) {
  channel::UnifiedIncomingMessage message;
  message.id = "in";
  message.chat_id = "chat-1";
  message.user = channel::UnifiedUser{"tg-user", "Tester", std::nullopt};
  message.content.content_type = channel::MessageContentType::Callback;
  message.platform = channel::PluginType::Telegram;
  const auto category = channel::action_category(action);
  message.action = channel::UnifiedAction{
      std::move(action), channel::ActionContext{"tg-user", "chat-1", std::nullopt, std::nullopt},
      std::move(params), category};
  bool sent = false;
  sent = co_await tx.send(std::move(message));
  co_return sent;
}

class BridgeRoad {
 public:
  explicit BridgeRoad(std::string_view folder, channel::PluginType type = channel::PluginType::Telegram)
      : dir(folder), platform(type) {}

  // The services on a fresh database with the client preferences
  // `preferences` (key, JSON text), the recording plugin enabled and the
  // bridge started. `before_bridge` runs once the services stand (a
  // provider row, say) and may add preferences of its own.
  void start(std::vector<std::pair<std::string, std::string>> preferences,
             const std::function<void(BridgeRoad&, std::vector<std::pair<std::string, std::string>>&)>&
                 before_bridge = {}) {
    ASSERT_NO_FATAL_FAILURE(open_services());
    if (before_bridge) {
      ASSERT_NO_FATAL_FAILURE(before_bridge(*this, preferences));
    }
    auto stored = rt.block_on(prefs->upsert_batch(std::move(preferences)));
    ASSERT_TRUE(stored.has_value());
    ASSERT_NO_FATAL_FAILURE(start_bridge(false));
  }

  // A restart of the server: everything stopped and dropped, then the
  // services built again on the same database file and data folder, the
  // stored plugin restored as at start-up and the bridge started anew.
  void restart() {
    stop();
    bridge.reset();
    open_replies.reset();
    pairing.reset();
    sessions.reset();
    manager.reset();
    tasks.reset();
    prefs.reset();
    services.reset();
    db.reset();
    ASSERT_NO_FATAL_FAILURE(open_services());
    ASSERT_NO_FATAL_FAILURE(start_bridge(true));
  }

  void open_services() {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(*opened);
    app::AppConfig config;
    config.data_dir = dir.path;
    // The engine's guide relay is the real program, not this test program.
    config.relay_executable = MIRBEX_CORE_BINARY;
    auto built = rt.block_on(app::AppServices::from_config(config, *db));
    ASSERT_TRUE(built.has_value()) << built.error();
    services = *built;
    prefs = std::make_shared<db::SqliteClientPreferenceRepository>(*db, std::nullopt);
  }

  // The recording plugin enabled (`restore`: restored from its stored row,
  // as at start-up) and the bridge started on fresh queues.
  void start_bridge(bool restore) {
    auto channel_repo = std::make_shared<db::SqliteChannelRepository>(*db);
    auto [message_tx, message_rx] =
        common::async::Channel<channel::UnifiedIncomingMessage>::make(channel::kChannelQueueCapacity);
    auto [confirm_tx, confirm_rx] =
        common::async::Channel<channel::ConfirmPair>::make(channel::kChannelQueueCapacity);
    mtx = message_tx;
    ctx = confirm_tx;
    manager = std::make_shared<channel::ChannelManager>(rt.executor(), channel_repo, services->event_bus(),
                                                        services->data_key(), mtx, ctx);
    if (restore) {
      channel::PluginFactory factory = [this](channel::PluginType t) {
        return std::make_unique<RoadPlugin>(log, t);
      };
      ASSERT_TRUE(rt.block_on(manager->restore_plugins(std::move(factory))).has_value());
    } else {
      ASSERT_TRUE(rt.block_on(road_enable(manager, log, platform)).has_value());
    }
    pairing = std::make_shared<channel::PairingService>(channel_repo, services->event_bus());
    sessions = std::make_shared<channel::SessionManager>(channel_repo);
    auto settings = std::make_shared<channel::channel_settings::ChannelSettingsService>(prefs);
    tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "channel-road");
    // The replies a run before this one left open, as at start-up.
    open_replies = app::make_outbox(*services, manager, tasks);
    auto left = rt.block_on(open_replies->take_left(app::open_replies_file(*services)));
    app::ChannelBridgeParts parts{manager, pairing, sessions, settings, channel_repo, tasks, open_replies};
    bridge.emplace(rt.block_on(
        app::start_channel_bridge(*services, parts, std::move(message_rx), std::move(confirm_rx))));
    rt.block_on(app::tell_interrupted_replies(services, manager, std::move(left), open_replies, tasks));
    started = true;
  }

  // The server's stop: the plugins told first and the replies ending now
  // finished, what the outbox holds written (a reply delivered a moment ago
  // is crossed off for good, not only in memory); then the queues closed,
  // the plugin stopped, the bridge's tasks ended and the services stopped.
  void stop() {
    if (!started) return;
    started = false;
    manager->stopping(5s);
    (void)rt.block_on(open_replies->let_ends_finish(5s));
    mtx = {};
    ctx = {};
    rt.block_on(manager->stop_all());
    (void)rt.block_on(tasks->shutdown(60s));
    rt.block_on(services->stop());
  }
  ~BridgeRoad() { stop(); }
  BridgeRoad(const BridgeRoad&) = delete;
  BridgeRoad& operator=(const BridgeRoad&) = delete;

  // A chat message from the test's chat user (or from `user`).
  bool say(std::string text, std::string user = "tg-user") {
    return rt.block_on(road_say(mtx, std::move(text), platform, std::move(user)));
  }
  // A press of the button `action` with its `params`.
  bool press(std::string action, std::optional<std::map<std::string, std::string>> params = std::nullopt) {
    return rt.block_on(road_press(mtx, std::move(action), std::move(params)));
  }

  // The text of the next call on the plugin after item `from` (a command's
  // answer), once it came; "" when none came.
  std::string answer_after(std::size_t from) {
    if (!common::testing::wait_until([&] { return log->size() > from; }, 60s)) return {};
    return log->snapshot()[from].message.text.value_or("");
  }

  // Whether a stored message of the conversation holds `text`.
  bool stored(const std::string& conversation_id, const std::string& text) {
    auto page = rt.block_on(
        services->conversation_service()->conversation_repo()->get_messages(conversation_id, 1, 200, false));
    EXPECT_TRUE(page.has_value());
    if (!page) return false;
    for (const auto& row : page->items)
      if (row.content.find(text) != std::string::npos) return true;
    return false;
  }

  // The unknown chat user (or `user`) is given a code and approved with it.
  void pair(const std::string& user = "tg-user") {
    const auto from = log->size();
    ASSERT_TRUE(say("hello?", user));
    ASSERT_TRUE(common::testing::wait_until([&] { return log->size() == from + 1; }, 60s));
    const auto code_text = log->snapshot()[from].message.text.value_or("");
    const auto at = code_text.find("code: *");
    ASSERT_NE(at, std::string::npos) << code_text;
    ASSERT_TRUE(rt.block_on(pairing->approve_pairing(code_text.substr(at + 7, 6))).has_value());
  }

  // The first edit from item `from` on that carries buttons (a reply's
  // final edit), if one came.
  std::optional<RoadItem> final_edit(std::size_t from) {
    auto items = log->snapshot();
    for (std::size_t i = from; i < items.size(); ++i) {
      if (items[i].edit && items[i].message.buttons) return items[i];
    }
    return std::nullopt;
  }

  // The conversation of the chat's one active session ("" when none).
  std::string active_conversation() {
    const auto active = rt.block_on(sessions->get_active_sessions());
    EXPECT_TRUE(active.has_value());
    if (!active || active->size() != 1) {
      ADD_FAILURE() << "active sessions: " << (active ? active->size() : 0);
      return {};
    }
    return (*active)[0].conversation_id.value_or("");
  }

  common::testing::TempDir dir;
  channel::PluginType platform;
  common::async::Runtime rt{2};
  std::optional<db::Database> db;
  std::shared_ptr<app::AppServices> services;
  std::shared_ptr<db::SqliteClientPreferenceRepository> prefs;
  std::shared_ptr<channel::ChannelManager> manager;
  std::shared_ptr<channel::PairingService> pairing;
  std::shared_ptr<channel::SessionManager> sessions;
  std::shared_ptr<common::async::TaskGroup> tasks;
  std::shared_ptr<RoadLog> log = std::make_shared<RoadLog>();
  channel::IncomingSender mtx;
  channel::ConfirmSender ctx;
  std::optional<channel::bridge::ChannelBridge> bridge;
  std::shared_ptr<channel::bridge::OpenReplies> open_replies;
  bool started = false;
};

}  // namespace mirbex::app::testing::channel_road
