#pragma once
// The conversation bridge on a real database file, a real channel manager
// and a recording plugin that keeps every send and edit; the agent side is
// a scripted message service whose turns the test drives event by event.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/bridge/bridge.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"

namespace mirbex::channel::bridge::testing {

namespace ev = ai_agent::protocol::events;

// One send or edit the plugin was asked for.
struct Delivery {
  bool edit = false;
  std::string chat_id;
  std::string message_id;  // the id sent, or the id edited
  UnifiedOutgoingMessage message;
};

struct DeliveryLog {
  std::mutex mutex;
  std::vector<Delivery> items;
  int next_id = 0;
  // Sends whose text equals this fail.
  std::optional<std::string> fail_text;
  // Sends of this path fail.
  std::optional<std::string> fail_path;
  // Called for every edit (an injected latency advances a clock here).
  std::function<void()> on_edit;
  // Sends whose text starts with this wait (recorded, unanswered) until
  // `release_held`.
  std::optional<std::string> hold_prefix;
  int held = 0;
  bool released = false;
  common::async::WaitSet releases;

  int held_now() {
    std::lock_guard hold(mutex);
    return held;
  }
  void release_held() {
    {
      std::lock_guard hold(mutex);
      released = true;
    }
    releases.notify_all();
  }

  std::vector<Delivery> snapshot() {
    std::lock_guard hold(mutex);
    return items;
  }
  std::vector<Delivery> for_chat(const std::string& chat) {
    std::vector<Delivery> out;
    for (auto& d : snapshot()) {
      if (d.chat_id == chat) out.push_back(d);
    }
    return out;
  }
};

class RecordingPlugin final : public ChannelPlugin {
 public:
  RecordingPlugin(PluginType type, std::shared_ptr<DeliveryLog> log) : type_(type), log_(std::move(log)) {}

  boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig, PluginCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    status_ = PluginStatus::Ready;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> start() override {
    status_ = PluginStatus::Running;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> stop() override {
    status_ = PluginStatus::Stopped;
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    std::string id;
    bool fails = false;
    bool held = false;
    {
      std::lock_guard hold(log_->mutex);
      id = "m" + std::to_string(++log_->next_id);
      fails = (log_->fail_text && message.text == log_->fail_text) ||
              (log_->fail_path &&
               (message.file_path == log_->fail_path || message.image_path == log_->fail_path));
      if (const auto& prefix = log_->hold_prefix; prefix && message.text && !log_->released)
        held = message.text->starts_with(*prefix);
      if (held) ++log_->held;
      log_->items.push_back(Delivery{false, chat_id, id, message});
    }
    while (held) {
      const auto seen = log_->releases.epoch();
      {
        std::lock_guard hold(log_->mutex);
        if (log_->released) break;
      }
      co_await log_->releases.wait(seen);
    }
    if (fails) co_return std::unexpected(ChannelError::send_failed("scripted failure"));
    co_return id;
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override {
    std::function<void()> hook;
    {
      std::lock_guard hold(log_->mutex);
      log_->items.push_back(Delivery{true, chat_id, message_id, std::move(message)});
      hook = log_->on_edit;
    }
    if (hook) hook();
    co_return ChannelResult<void>{};
  }
  std::optional<BotInfo> bot_info() const override { return std::nullopt; }
  PluginType plugin_type() const override { return type_; }
  PluginStatus status() const override { return status_; }
  std::optional<std::string> last_error() const override { return std::nullopt; }

  std::optional<PluginCallbacks> callbacks_;

 private:
  PluginType type_;
  std::shared_ptr<DeliveryLog> log_;
  PluginStatus status_ = PluginStatus::Created;
};

// One turn the scripted service started.
struct ScriptedTurn {
  std::string session_id;
  std::string conversation_id;
  std::string text;
  PluginType platform = PluginType::Telegram;
  std::shared_ptr<ai_agent::EventBroadcast> events;
  // The session's agent type when the turn was sent.
  std::string agent_type;
  // Run again for this stored message (resend_to_agent).
  std::optional<std::string> resent;
  // The id the stored user message was to take.
  std::string stored_key;
};

// The stored row of a conversation a scripted agent side "creates".
inline db::ConversationRow scripted_conversation(std::string id, std::string agent_type) {
  db::ConversationRow row;
  row.id = std::move(id);
  row.user_id = std::string(kChannelSystemUserId);
  row.name = "scripted";
  row.type = std::move(agent_type);
  row.extra = "{}";
  row.status = common::ConversationStatus::Pending;
  row.created_at = row.updated_at = 1;
  return row;
}

class ScriptedMessageService final : public IChannelMessageService {
 public:
  std::size_t capacity = 256;
  std::string workspace;
  std::optional<ChannelError> fail_with;
  // Where the conversations of sessions without one are stored (none: not stored).
  std::shared_ptr<const db::IConversationRepository> conversations;
  // Set: every turn claims its conversation until the test releases it
  // (release_claim), as the conversations' turn claim does after the
  // agent's end; a send to a claimed conversation is refused as held.
  std::atomic<bool> hold_claims{false};
  // Run once, by the next turn, once its conversation is stored (before
  // the turn is answered).
  std::function<void()> before_answer;

  // A turn the lanes do not own (the desktop's) takes the conversation.
  void claim(const std::string& conversation_id, std::string turn_id) {
    std::lock_guard hold(mutex_);
    claims_[conversation_id] = std::move(turn_id);
  }
  void release_claim(const std::string& conversation_id) {
    {
      std::lock_guard hold(mutex_);
      claims_.erase(conversation_id);
    }
    releases_.notify_all();
  }
  bool claimed(const std::string& conversation_id) {
    std::lock_guard hold(mutex_);
    return claims_.contains(conversation_id);
  }
  // Sends refused because the conversation was held.
  int held_refusals() {
    std::lock_guard hold(mutex_);
    return held_refusals_;
  }
  // Lanes waiting for a conversation to be let go.
  std::size_t waiting() const { return releases_.waiting(); }

  boost::asio::awaitable<void> wait_turn_released(std::string conversation_id,
                                                  std::optional<std::string> turn_id) override {
    for (;;) {
      const auto seen = releases_.epoch();
      {
        std::lock_guard hold(mutex_);
        const auto it = claims_.find(conversation_id);
        if (it == claims_.end() || (turn_id && it->second != *turn_id)) co_return;
      }
      co_await releases_.wait(seen);
    }
  }

  boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session,
                                                                 std::string text, PluginType platform,
                                                                 std::string stored_key) override {
    return scripted_turn(std::move(session), std::move(text), platform, std::nullopt, std::move(stored_key));
  }
  boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                   std::string message_id, std::string text,
                                                                   PluginType platform) override {
    return scripted_turn(std::move(session), std::move(text), platform, std::move(message_id), std::string());
  }
  boost::asio::awaitable<ChannelResult<AgentTurn>> scripted_turn(db::AssistantSessionRow session,
                                                                 std::string text, PluginType platform,
                                                                 std::optional<std::string> resent,
                                                                 std::string stored_key) {
    {
      std::lock_guard hold(mutex_);
      if (fail_with) co_return std::unexpected(*fail_with);
      const std::string id = session.conversation_id.value_or("conv-" + session.id);
      if (claims_.contains(id)) {
        ++held_refusals_;
        co_return std::unexpected(ChannelError::conversation_held("Conversation is busy: conversation " + id +
                                                                  " is already running"));
      }
    }
    if (!session.conversation_id && conversations) {
      // The conversation it "creates" is stored, so the lane can bind it.
      std::expected<void, db::DbError> stored;
      stored =
          co_await conversations->create(scripted_conversation("conv-" + session.id, session.agent_type));
      if (!stored) co_return std::unexpected(ChannelError(std::move(stored.error())));
    }
    if (auto hook = std::exchange(before_answer, nullptr)) hook();
    std::lock_guard hold(mutex_);
    auto events = std::make_shared<ai_agent::EventBroadcast>(capacity);
    ScriptedTurn turn{session.id,
                      session.conversation_id.value_or("conv-" + session.id),
                      std::move(text),
                      platform,
                      events,
                      session.agent_type,
                      std::move(resent),
                      std::move(stored_key)};
    AgentTurn out;
    out.conversation_id = turn.conversation_id;
    out.events = events->subscribe();
    out.workspace = workspace;
    out.turn_id = "turn-" + std::to_string(turns_.size() + 1);
    if (hold_claims) claims_[turn.conversation_id] = *out.turn_id;
    turns_.push_back(std::move(turn));
    co_return out;
  }
  std::vector<ScriptedTurn> turns() {
    std::lock_guard hold(mutex_);
    return turns_;
  }

 private:
  std::mutex mutex_;
  std::vector<ScriptedTurn> turns_;
  std::map<std::string, std::string> claims_;  // conversation → turn holding it
  int held_refusals_ = 0;
  common::async::WaitSet releases_;
};

inline ai_agent::AgentStreamEvent text_event(std::string text) {
  return ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Content>(
      ev::TextEventData{std::move(text)});
}
inline ai_agent::AgentStreamEvent finish_event() {
  return ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Finish>();
}
inline ai_agent::AgentStreamEvent error_event(std::string message) {
  ev::AgentStreamErrorData data;
  data.message = std::move(message);
  return ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::Error>(std::move(data));
}
inline ai_agent::AgentStreamEvent tool_event(std::string name) {
  ev::ToolCallEventData data;
  data.name = std::move(name);
  return ai_agent::AgentStreamEvent::make<ev::AgentStreamEventType::ToolCall>(std::move(data));
}

// Until `done` holds, at most 60 s (the failure bound only).
inline bool wait_until(const std::function<bool()>& done) {
  return common::testing::wait_until(done, std::chrono::seconds(60));
}

class BridgeHarness {
 public:
  // `pool`: the options of the database's pool (its busy timeout).
  explicit BridgeHarness(db::PoolOptions pool = {}) : db_({}, pool) {
    auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
    message_tx_ = std::move(mtx);
    confirm_tx_ = std::move(ctx);
    common::DataKey key{};
    key.fill(7);
    manager_ =
        std::make_shared<ChannelManager>(io_.get_executor(), db_.repo(), bus_, key, message_tx_, confirm_tx_);
    prefs_ = std::make_shared<db::SqliteClientPreferenceRepository>(db_.database(), std::nullopt);
    pairing_ = std::make_shared<PairingService>(db_.repo(), bus_);
    sessions_ = std::make_shared<SessionManager>(db_.repo());
    settings_ = std::make_shared<channel_settings::ChannelSettingsService>(prefs_);
    tasks_ = std::make_shared<common::async::TaskGroup>(io_.get_executor(), "bridge-test");
    thread_ = std::thread([this] { io_.run(); });
    deps.sender = manager_;
    deps.pairing_service = pairing_;
    deps.session_manager = sessions_;
    deps.settings_service = settings_;
    deps.channel_repo = db_.repo();
    deps.tasks = tasks_;
    deps.message_service = service;
    service->conversations = std::make_shared<db::SqliteConversationRepository>(db_.database());
  }
  template <class F>
  auto run(F make) {
    return mirbex::common::async::wait_on(io_, make());
  }

  ~BridgeHarness() {
    if (started_) {
      message_tx_ = {};
      confirm_tx_ = {};
      run([this]() -> boost::asio::awaitable<int> {
        co_await manager_->stop_all();
        (void)co_await tasks_->shutdown(std::chrono::seconds(60));
        if (deps.intake) co_await deps.intake->stop();
        co_return 0;
      });
    }
    // Everything that holds the io_context's work goes before it stops.
    bridge = {};
    deps = {};
    service.reset();
    manager_.reset();
    tasks_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Builds the bridge from `deps` and starts it with a plugin per type.
  void start(std::initializer_list<PluginType> platforms) {
    bridge = build_channel_bridge(deps);
    for (auto type : platforms) {
      auto log = log_;
      auto enabled = run([&]() -> boost::asio::awaitable<ChannelResult<void>> {
        auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
        // (Named before the await: GCC 12 would destroy a temporary twice.)
        PluginFactory factory = plugin_factory;
        if (!factory) factory = [log](PluginType t) { return std::make_unique<RecordingPlugin>(t, log); };
        co_return co_await manager_->enable_plugin(std::string(to_string(type)), std::move(config),
                                                   std::move(factory));
      });
      ASSERT_TRUE(enabled) << enabled.error().display();
    }
    auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
    // The test's own queue ends stand in for the plugins' callbacks (with
    // the intake journal, when the test gave one).
    message_tx_ = IncomingSender(std::move(mtx), deps.intake);
    confirm_tx_ = std::move(ctx);
    start_channel_bridge(bridge, std::move(mrx), std::move(crx));
    started_ = true;
  }

  // What the journal holds waiting, handed to the orchestrator as at start.
  void take_up(IntakeJournal::StoredCheck stored = {}) {
    auto waiting = run([&]() { return deps.intake->waiting(stored); });
    ASSERT_TRUE(waiting) << waiting.error().display();
    bridge.orchestrator->take_up(std::move(*waiting));
  }
  std::vector<std::string> waiting_texts() {
    auto waiting = run([&]() { return deps.intake->waiting(); });
    std::vector<std::string> out;
    if (waiting)
      for (const auto& m : *waiting) out.push_back(m.content.text);
    return out;
  }

  // Pairs a chat user (an authorised user row).
  void authorize(const std::string& user_id, PluginType platform) {
    auto code =
        run([&]() { return pairing_->request_pairing(user_id, std::string(to_string(platform)), "Tester"); });
    ASSERT_TRUE(code);
    auto approved = run([&]() { return pairing_->approve_pairing(*code); });
    ASSERT_TRUE(approved);
  }

  void push(UnifiedIncomingMessage message) {
    const bool sent = run(
        [&]() -> boost::asio::awaitable<bool> { co_return co_await message_tx_.send(std::move(message)); });
    ASSERT_TRUE(sent);
  }
  void say(PluginType platform, const std::string& chat, const std::string& user, const std::string& text) {
    UnifiedIncomingMessage m;
    m.id = "in";
    m.chat_id = chat;
    m.user = UnifiedUser{user, "Tester", std::nullopt};
    m.content.text = text;
    m.platform = platform;
    push(std::move(m));
  }
  void press(PluginType platform, const std::string& chat, const std::string& user, const std::string& action,
             std::optional<std::map<std::string, std::string>> params = std::nullopt) {
    UnifiedIncomingMessage m;
    m.id = "in";
    m.chat_id = chat;
    m.user = UnifiedUser{user, "Tester", std::nullopt};
    m.platform = platform;
    m.content.content_type = MessageContentType::Callback;
    m.action = UnifiedAction{action, ActionContext{user, chat, std::nullopt, std::nullopt}, std::move(params),
                             action_category(action)};
    push(std::move(m));
  }

  // Waits for the number of turns the service started.
  bool wait_turns(std::size_t n) {
    return wait_until([&] { return service->turns().size() >= n; });
  }
  bool wait_deliveries(const std::string& chat, std::size_t n) {
    return wait_until([&] { return log_->for_chat(chat).size() >= n; });
  }

  std::shared_ptr<ScriptedMessageService> service = std::make_shared<ScriptedMessageService>();
  // What start() makes the plugins with; empty: a recording plugin of each
  // type, recording into log_.
  PluginFactory plugin_factory;
  ChannelBridgeDeps deps;
  ChannelBridge bridge;
  std::shared_ptr<DeliveryLog> log_ = std::make_shared<DeliveryLog>();
  std::shared_ptr<PairingService> pairing_;
  std::shared_ptr<SessionManager> sessions_;
  channel::testing::ChannelDb db_;
  boost::asio::io_context io_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<channel::testing::RecordingBus> bus_ = std::make_shared<channel::testing::RecordingBus>();
  IncomingSender message_tx_;
  ConfirmSender confirm_tx_;
  std::shared_ptr<ChannelManager> manager_;
  std::shared_ptr<db::SqliteClientPreferenceRepository> prefs_;
  std::shared_ptr<channel_settings::ChannelSettingsService> settings_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  std::thread thread_;
  bool started_ = false;
};

// The waits of a relay's DeliveryRetry without jitter (1 s doubling to
// 30 s), which a test's clock passes at once while it holds the outbox's
// (5 s, 10 s, 20 s ...).
inline bool relay_wait(std::chrono::milliseconds d) {
  using namespace std::chrono_literals;
  return d == 1s || d == 2s || d == 4s || d == 8s || d == 16s || d == 30s;
}

// Runs a relay on `io` in the background, the relay living in the task's
// frame; `done` turns true when it ended.
inline boost::asio::awaitable<void> own_relay(RelayConfig config, RelayDeps deps, AgentTurn turn) {
  ChannelStreamRelay relay(std::move(config), std::move(deps));
  co_await std::move(relay).run(std::move(turn));
}
inline void spawn_relay(boost::asio::io_context& io, RelayConfig config, RelayDeps deps, AgentTurn turn,
                        std::atomic<bool>& done) {
  boost::asio::co_spawn(io, own_relay(std::move(config), std::move(deps), std::move(turn)),
                        [&done](std::exception_ptr) { done = true; });
}

}  // namespace mirbex::channel::bridge::testing
