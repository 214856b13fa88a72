#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "bridge_fixture.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/ai_agent/testing/acp_task_stand_in.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/channel/routes.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/interfaces.hpp"

namespace mirbex::channel::bridge {
namespace {

namespace ai = mirbex::ai_agent;
using channel::testing::run_to_end;
using testing::finish_event;
using testing::text_event;

// An agent that does nothing by itself: its operations succeed at once with empty or fixed
// answers. Whatever a turn appears to produce is pushed into its broadcast from outside, by
// BridgeConversations or by a test.
class BridgeAgentTask final : public mirbex::ai_agent::testing::AcpTaskStandIn {
 public:
  explicit BridgeAgentTask(std::string id) : id_(std::move(id)) {}
  ai::EventBroadcast events{256};

  // Publishes nothing: the first event of a turn comes from BridgeConversations::send_message,
  // which writes to the broadcast directly.
  boost::asio::awaitable<std::expected<void, ai::AgentSendError>> send_message(ai::SendMessageData) override {
    co_return std::expected<void, ai::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return 0; }
  std::expected<void, ai::AgentError> kill(std::optional<ai::AgentKillReason>) override { return {}; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> cancel() override {
    co_return std::expected<void, ai::AgentError>{};
  }
  std::optional<common::ConversationStatus> status() const override { return std::nullopt; }
  // Both kinds of subscription draw on the same broadcast, so the tests see the events whichever
  // of the two the service picks.
  ai::EventReceiver subscribe() const override { return events.subscribe(); }
  ai::EventReceiver subscribe_lossless() const override { return events.subscribe_lossless(); }
  common::AgentType agent_type() const override { return common::AgentType::Acp; }
  const std::string& conversation_id() const override { return id_; }
  const std::string& workspace() const override { return workspace_; }
  boost::asio::awaitable<void> stop(std::optional<ai::AgentKillReason>) override { co_return; }
  bool always_allowed() const override { return false; }
  std::vector<common::Confirmation> get_confirmations() const override { return {}; }
  std::optional<Json> confirmation_args(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, ai::AgentError>> confirm(std::string, Json, bool) override {
    co_return std::expected<void, ai::AgentError>{};
  }
  boost::asio::awaitable<ai::AgentModeResponse> get_mode() override { co_return ai::AgentModeResponse{}; }
  boost::asio::awaitable<bool> mode_is_known() override { co_return true; }
  boost::asio::awaitable<std::optional<ai::ModelInfoPayload>> get_model() override { co_return std::nullopt; }
  boost::asio::awaitable<std::optional<Json>> get_usage() override { co_return std::nullopt; }
  boost::asio::awaitable<std::vector<ai::SlashCommandItem>> get_slash_commands() override {
    co_return std::vector<ai::SlashCommandItem>{};
  }
  bool supports_side_question() const override { return false; }

 private:
  std::string id_;
  std::string workspace_ = "/tmp/bridge-ws";
};

// Keeps tasks in a plain map keyed by conversation id. Nothing here takes an entry out again:
// kill, kill_and_wait and clear succeed but leave the map as it is, so active_count counts the
// tasks ever built.
class BridgeTasks final : public ai::IWorkerTaskManager {
 public:
  // When false, warmup still reports success but leaves no task behind, which is how a test
  // reaches the service's error for a task missing after warmup.
  bool build_on_warmup = true;
  std::map<std::string, std::shared_ptr<BridgeAgentTask>> tasks;

  // A pure lookup that never builds. The returned instance shares ownership with the map entry, so
  // events sent through the map reach whoever subscribed through the instance.
  std::optional<ai::AgentInstance> get_task(std::string_view id) const override {
    auto it = tasks.find(std::string(id));
    if (it == tasks.end()) return std::nullopt;
    return ai::AgentInstance(std::static_pointer_cast<ai::IAcpAgentTask>(it->second));
  }
  boost::asio::awaitable<std::expected<ai::AgentInstance, ai::AgentError>> get_or_build_task(
      std::string id, ai::BuildTaskOptions) override {
    // The subscript inserts a null pointer for an unknown id and the next line fills it. A known
    // id gets its existing task back, so repeated warmups of conv-9 keep one broadcast and its
    // subscribers.
    auto& t = tasks[id];
    if (!t) t = std::make_shared<BridgeAgentTask>(id);
    co_return ai::AgentInstance(std::static_pointer_cast<ai::IAcpAgentTask>(t));
  }
  std::expected<void, ai::AgentError> kill(std::string_view, std::optional<ai::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string, std::optional<ai::AgentKillReason>) override {
    co_return;
  }
  void clear() override {}
  std::size_t active_count() const override { return tasks.size(); }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }
};

// Records what the message service asks for and answers with scripted results. The interface's
// methods are const, so recording goes through const_cast; that is allowed because the objects are
// created non-const, by make_shared in ServiceOnDb.
class BridgeConversations final : public conversation::IConversationSending {
 public:
  explicit BridgeConversations(std::shared_ptr<BridgeTasks> tasks) : tasks_(std::move(tasks)) {}
  std::vector<api_types::conversation::CreateConversationRequest> created;
  // The order of calls as short words, such as hold, warmup, send.
  // build_task_options_with_workspace_override leaves no entry.
  std::vector<std::string> calls;
  // Once set, it fails every later send_message until it is cleared; resend_stored does not look
  // at it.
  std::optional<conversation::ConversationError> send_failure;
  std::string sent_content;
  std::optional<std::string> sent_key;

  const std::shared_ptr<conversation::ConversationRuntimeStateService>& runtime_state() const override {
    return state_;
  }
  boost::asio::awaitable<
      std::expected<api_types::conversation::ConversationResponse, conversation::ConversationError>>
  create(std::string, api_types::conversation::CreateConversationRequest request) const override {
    auto* self = const_cast<BridgeConversations*>(this);
    self->created.push_back(request);
    self->calls.push_back("create");
    api_types::conversation::ConversationResponse response;
    // The size is read after the push above, so ids count from one: the first creation answers
    // conv-1, the second conv-2. Tests that store a matching conversation row rely on this
    // numbering.
    response.id = "conv-" + std::to_string(created.size());
    // The request is already recorded and the id chosen when the wait begins, so a caller stopped
    // here is stopped after the creation took effect, not before it.
    if (hold) {
      self->held = true;
      co_await hold->wait();
    }
    co_return response;
  }
  // Armed: a creation, its conversation made, waits until it is set.
  std::shared_ptr<common::async::Event> hold;
  // Set just before the wait, so a test can run its context until this turns true and know that
  // the creation has been reached.
  bool held = false;
  // Accepts every conversation, and notes the call so that a test can check it comes before
  // warmup.
  boost::asio::awaitable<std::expected<void, conversation::ConversationError>> refuse_held_conversation(
      std::string) const override {
    const_cast<BridgeConversations*>(this)->calls.push_back("hold");
    co_return std::expected<void, conversation::ConversationError>{};
  }
  boost::asio::awaitable<std::expected<ai::BuildTaskOptions, conversation::ConversationError>>
  build_task_options_with_workspace_override(db::ConversationRow, std::optional<std::string>) const override {
    co_return ai::BuildTaskOptions{};
  }
  boost::asio::awaitable<
      std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError>>
  send_message(std::string, std::string id, api_types::conversation::SendMessageRequest request,
               std::shared_ptr<ai::IWorkerTaskManager>) const override {
    auto* self = const_cast<BridgeConversations*>(this);
    self->calls.push_back("send");
    // Content and key are noted before the failure check, so they show what was asked for even
    // when the send is refused.
    self->sent_content = request.content;
    self->sent_key = request.message_id;
    // A refused send publishes no event, so a subscriber sees nothing of a turn that never began.
    if (send_failure) co_return std::unexpected(*send_failure);
    // The turn's first event comes at once: only a subscription made
    // before the send sees it.
    tasks_->tasks.at(id)->events.send(text_event("first"));
    api_types::conversation::SendMessageResponse response;
    response.turn_id = "turn-1";
    co_return response;
  }
  boost::asio::awaitable<
      std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError>>
  resend_stored(std::string, std::string id, std::string message_id,
                api_types::conversation::SendMessageRequest request,
                std::shared_ptr<ai::IWorkerTaskManager>) const override {
    auto* self = const_cast<BridgeConversations*>(this);
    self->calls.push_back("resend " + message_id);
    self->sent_content = request.content;
    // The lookup throws std::out_of_range if no task was built for the conversation, so this too
    // depends on an earlier warmup.
    tasks_->tasks.at(id)->events.send(text_event("first"));
    api_types::conversation::SendMessageResponse response;
    response.turn_id = "turn-1";
    co_return response;
  }
  // Builds the task in the manager passed in, while the switch is read from the shared one; in
  // ServiceOnDb they are the same object. The outcome of the build is dropped, so the service
  // learns of a missing task only when it looks the task up.
  boost::asio::awaitable<std::expected<void, conversation::ConversationError>> warmup(
      std::string, std::string id, std::shared_ptr<ai::IWorkerTaskManager> tasks) const override {
    const_cast<BridgeConversations*>(this)->calls.push_back("warmup");
    if (tasks_->build_on_warmup) {
      ai::BuildTaskOptions options;
      std::optional<std::expected<ai::AgentInstance, ai::AgentError>> built;
      built = co_await tasks->get_or_build_task(id, std::move(options));
    }
    co_return std::expected<void, conversation::ConversationError>{};
  }

 private:
  std::shared_ptr<BridgeTasks> tasks_;
  // No line assigns it, so runtime_state() returns a reference to an empty pointer. A test of code
  // that reads the runtime state has to supply one first.
  std::shared_ptr<conversation::ConversationRuntimeStateService> state_;
};

struct ServiceOnDb {
  ServiceOnDb() {
    prefs = std::make_shared<db::SqliteClientPreferenceRepository>(db.database(), std::nullopt);
    settings = std::make_shared<channel_settings::ChannelSettingsService>(prefs);
    service = std::make_shared<ChannelMessageService>(
        ChannelMessageServiceDeps{"system_default_user", conversations, tasks, settings});
  }
  void prefer(std::string key, std::string value) {
    // ASSERT_TRUE returns from this helper only. The failure is recorded, but the calling test
    // goes on with the preference unset.
    auto done = run_to_end(prefs->upsert_batch({{std::move(key), std::move(value)}}));
    ASSERT_TRUE(done);
  }
  ChannelResult<AgentTurn> send(db::AssistantSessionRow session, std::string text, PluginType platform,
                                std::string stored_key = {}) {
    return run_to_end(
        service->send_to_agent(std::move(session), std::move(text), platform, std::move(stored_key)));
  }

  channel::testing::ChannelDb db;
  std::shared_ptr<db::SqliteClientPreferenceRepository> prefs;
  std::shared_ptr<channel_settings::ChannelSettingsService> settings;
  std::shared_ptr<BridgeTasks> tasks = std::make_shared<BridgeTasks>();
  // Initialised from tasks, so it must stay declared after it: members are initialised in
  // declaration order. The constructor body runs later still, when both pointers exist.
  // Destruction goes the other way, so the database declared first is the last to go.
  std::shared_ptr<BridgeConversations> conversations = std::make_shared<BridgeConversations>(tasks);
  std::shared_ptr<ChannelMessageService> service;
};

// The row is filled by position, so its values must follow the field order of AssistantSessionRow.
// A session without a conversation id makes the service create one; with an id the service goes
// straight to that conversation.
db::AssistantSessionRow bridge_session(std::string agent_type, std::optional<std::string> conversation_id,
                                       std::optional<std::string> chat_id) {
  return db::AssistantSessionRow{
      "sess-1", "user-1", std::move(agent_type), std::move(conversation_id), std::nullopt, std::move(chat_id),
      1,        2};
}

TEST(BridgeMessageService, SessionWithConversationSubscribesBeforeTheSend) {
  ServiceOnDb s;
  auto turn =
      s.send(bridge_session("acp", std::string("conv-9"), std::string("c")), "  as typed ", PluginType::Lark);
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->conversation_id, "conv-9");
  EXPECT_EQ(turn->turn_id, "turn-1");
  EXPECT_EQ(turn->workspace, "/tmp/bridge-ws");
  // No create appears, because the session already names conv-9. The check stands before the
  // second send, which would add its own three calls to the record.
  EXPECT_EQ(s.conversations->calls, (std::vector<std::string>{"hold", "warmup", "send"}));
  // The surrounding spaces survive: the service passes the text on exactly as it was typed.
  EXPECT_EQ(s.conversations->sent_content, "  as typed ");
  EXPECT_EQ(s.conversations->sent_key, std::nullopt);
  // A turn of intake rows names the id its stored message takes.
  ASSERT_TRUE(s.send(bridge_session("acp", std::string("conv-9"), std::string("c")), "x", PluginType::Lark,
                     "chat-key"));
  EXPECT_EQ(s.conversations->sent_key, std::optional<std::string>("chat-key"));
  // The event was published inside the send, before send_to_agent returned, so finding it here
  // proves the receiver was already subscribed. The outer check is for the receive itself, the
  // inner one for an event being there.
  auto first = turn->events.try_recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data<ai::protocol::events::AgentStreamEventType::Content>().content, "first");
}

// Shows what a platform's settings and the session's agent type turn into in the creation request.
// All three sends come before the references into created are taken, because a further push could
// move the elements and leave those references dangling.
TEST(BridgeMessageService, CreatedConversationsPerPlatformAndType) {
  ServiceOnDb s;
  s.prefer("assistant.lark.agent", R"({"agent_type":"acp","backend":"claude"})");
  auto lark =
      s.send(bridge_session("acp", std::nullopt, std::string("oc_5f8a9b2c71")), "x", PluginType::Lark);
  ASSERT_TRUE(lark) << lark.error().display();
  auto wx = s.send(bridge_session("codex", std::nullopt, std::string("wxid")), "x", PluginType::Weixin);
  ASSERT_TRUE(wx);
  s.prefer("assistant.slack.defaultModel", R"({"id":"prov","use_model":"m1"})");
  auto slack =
      s.send(bridge_session("mirbex", std::nullopt, std::string("C01ABCDEF99")), "x", PluginType::Slack);
  ASSERT_TRUE(slack);
  ASSERT_EQ(s.conversations->created.size(), 3U);
  const auto& l = s.conversations->created[0];
  // The chat id is cut to eight characters: oc_5f8a9b2c71 gives oc_5f8a9, and the Slack id
  // C01ABCDEF99 below gives C01ABCDE. The four characters of wxid stay whole.
  EXPECT_EQ(l.name, "lark-acp-claude-oc_5f8a9");
  EXPECT_EQ(l.type, common::AgentType::Acp);
  EXPECT_EQ(l.source, common::ConversationSource::Lark);
  EXPECT_EQ(l.channel_chat_id, "oc_5f8a9b2c71");
  // An acp conversation carries its model inside extra, as an object without a chosen provider,
  // and leaves the request's own model field unset. The Slack request below does the reverse: its
  // mirbex type fills the model field and has no model in extra.
  EXPECT_FALSE(l.model);
  EXPECT_EQ(l.extra["session_mode"], "yolo");
  EXPECT_EQ(l.extra["backend"], "claude");
  EXPECT_EQ(l.extra["model"],
            common::json::parse(R"({"provider_id":"","model":"","use_model":null})").value());
  EXPECT_FALSE(l.extra.contains("enabled_skills"));
  const auto& w = s.conversations->created[1];
  // The session says codex, yet the request's type is Acp; codex remains visible in the name only.
  EXPECT_EQ(w.type, common::AgentType::Acp);
  EXPECT_EQ(w.extra["enabled_skills"], Json::array({"weixin-file-send"}));
  EXPECT_EQ(w.name, "wx-codex-wxid");
  const auto& sl = s.conversations->created[2];
  EXPECT_EQ(sl.name, "slack-mirbex-C01ABCDE");
  EXPECT_EQ(sl.type, common::AgentType::Mirbex);
  ASSERT_TRUE(sl.model);
  EXPECT_EQ(sl.model->provider_id, "prov");
  EXPECT_EQ(sl.model->use_model, "m1");
  EXPECT_FALSE(sl.extra.contains("model"));
}

// A send cut by its caller's stop once the session's new conversation is
// made leaves that conversation bound to the session: the chat's next
// message (or the same one, sent again by the next start) goes into it.
TEST(BridgeMessageService, ANewConversationIsBoundToItsSessionWhenTheSendIsCutAfterItsCreation) {
  ServiceOnDb s;
  s.prefer("assistant.lark.agent", R"({"agent_type":"acp","backend":"claude"})");
  auto sessions = std::make_shared<SessionManager>(s.db.repo());
  auto service = std::make_shared<ChannelMessageService>(
      ChannelMessageServiceDeps{"system_default_user", s.conversations, s.tasks, s.settings, {}, sessions});
  db::AssistantUserRow user{"user-1", "u1", "lark", std::nullopt, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(run_to_end(s.db.repo()->create_user(user)));
  // The row the stand-in's first creation names.
  auto row = s.db.database().execute(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('conv-1', 'system_default_user', 'c', 'acp', 1, 1)");
  ASSERT_TRUE(row) << row.error().to_string();
  // The user row must exist first, as the session is made for user-1. Unlike the rows of
  // bridge_session this one is stored, so the binding can be read back at the end.
  auto session = run_to_end(sessions->get_or_create_session("user-1", "oc_chat", "acp", std::nullopt));
  ASSERT_TRUE(session) << session.error().display();
  s.conversations->hold = std::make_shared<common::async::Event>();

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  auto sending = service->send_to_agent(*session, "hello", PluginType::Lark, "key-1");
  boost::asio::co_spawn(
      ctx, std::move(sending),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&ended](std::exception_ptr, ChannelResult<AgentTurn>) { ended = true; }));
  // The store's answers come back to this thread's context: run it until the
  // creation is held (bounded by a count of waits for the next event).
  for (int turns = 0; !s.conversations->held && turns < 6000; ++turns) {
    // A context that runs out of work counts as stopped and would return at once from every later
    // run, so it has to be restarted. With waits of 10 ms and 6000 turns the loop gives up after
    // about a minute at most.
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(s.conversations->held);
  // The stop arrives while the creation is still held, and the release comes after it. The
  // creation can then finish whether or not the stop ended its wait, and the service gets its
  // chance to bind conv-1.
  cancel.emit(boost::asio::cancellation_type::terminal);
  s.conversations->hold->set();
  for (int turns = 0; !ended && turns < 6000; ++turns) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended);
  auto stored = run_to_end(sessions->get_session_by_id(session->id));
  ASSERT_TRUE(stored) << stored.error().display();
  // The read can succeed without finding a row, so the lookup and the presence of the session are
  // checked separately.
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->conversation_id, std::optional<std::string>("conv-1"));
}

// Three ways for a send to fail, each at a later step: the agent type before any creation, the
// conversation service's own refusal, and the task lookup between warmup and send.
TEST(BridgeMessageService, RefusalsAndFailures) {
  ServiceOnDb s;
  auto gemini = s.send(bridge_session("gemini", std::nullopt, std::nullopt), "x", PluginType::Dingtalk);
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().display(),
            "Invalid plugin configuration: This agent type is no longer supported for new conversations.");
  EXPECT_TRUE(s.conversations->created.empty());

  s.conversations->send_failure = conversation::ConversationError::busy("conv-1");
  auto busy = s.send(bridge_session("acp", std::string("conv-1"), std::nullopt), "x", PluginType::Dingtalk);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ChannelError::Kind::SendFailed);
  EXPECT_NE(busy.error().display().find("busy"), std::string::npos) << busy.error().display();

  // send_failure is still set to busy from the step above. That the answer names the missing task
  // instead shows that the service looks the task up before it sends.
  s.tasks->build_on_warmup = false;
  auto missing =
      s.send(bridge_session("acp", std::string("conv-404"), std::nullopt), "x", PluginType::Dingtalk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Message send failed: Agent task missing after warmup for conversation conv-404");
}

TEST(BridgeMessageService, NamesEventsAndFinalMessage) {
  EXPECT_EQ(channel_conversation_name(PluginType::Dingtalk, "acp", std::nullopt, std::nullopt), "ding-acp");
  EXPECT_EQ(channel_conversation_name(PluginType::Lark, "acp", std::string(""), std::string("oc_12345")),
            "lark-acp--oc_12345");
  EXPECT_EQ(channel_conversation_name(PluginType::Telegram, "", std::string("b"), std::string("")), "tg-");
  // The cut counts bytes but never splits a character: seven letters plus a two-byte é make nine
  // bytes, and a limit of eight falls inside the é, so the whole character is dropped and abcdefg
  // remains.
  EXPECT_EQ(channel_conversation_name(PluginType::Wecom, "acp", std::nullopt, std::string("abcdefg\xC3\xA9")),
            "wecom-acp-abcdefg");
  // Names are matched without regard to case, as ACP shows, and more than one name can lead to the
  // same type. An unknown name gives no value rather than a default type.
  EXPECT_EQ(parse_agent_type("tolvrs").value(), common::AgentType::Mirbex);
  EXPECT_EQ(parse_agent_type("ACP").value(), common::AgentType::Acp);
  EXPECT_FALSE(parse_agent_type("openclaw-gateway"));
  auto final = build_final_message("done");
  EXPECT_EQ(final.message_type, OutgoingMessageType::Interactive);
  ASSERT_TRUE(final.buttons);
  EXPECT_EQ((*final.buttons)[0][0].label, "🔄 Regenerate");
  EXPECT_EQ((*final.buttons)[0][1].action, "chat.continue");
  EXPECT_FALSE(final.parse_mode);
  // An event with nothing to show in the chat yields no action, so callers must check the result
  // before using it; the finish event yields one that ends the turn.
  EXPECT_FALSE(
      process_stream_event(ai::AgentStreamEvent::make<ai::protocol::events::AgentStreamEventType::Start>()));
  EXPECT_EQ(process_stream_event(finish_event())->kind, StreamAction::Kind::Finish);
}

// The scripted platform's reply form: what the agent wrote, marked.
void scripted_form(std::string& text) { text = "[scripted] " + text; }

// A platform that is no built-in one joins through its row alone: no
// enumerator, no switch; a message runs through the bridge to the agent and
// the reply back, every place that tells platforms apart reading the row.
TEST(PlatformTable, AScriptedPlatformJoinsThroughItsRowAlone) {
  // A value outside the built-in platforms, so any code that still chose by enumerator would have
  // no case for it and this test would fail.
  static constexpr auto kScripted = static_cast<PluginType>(42);
  auto log = std::make_shared<testing::DeliveryLog>();
  Platform row{
      .type = kScripted,
      .name = "scripted",
      .display_name = "Scripted",
      .bot_name = "Scripted Bot",
      .log_label = "scr",
      .format = scripted_form,
      .credentials = {.token = &PluginCredentials::bot_token, .app_id = &PluginCredentials::account_id},
      .hosts = {{"scripted_api", "MIRBEX_SCRIPTED_API_URL", "https://scripted.example"}},
      .make = [log](const PluginDeps&) -> std::unique_ptr<ChannelPlugin> {
        return std::make_unique<testing::RecordingPlugin>(kScripted, log);
      },
      .source = common::ConversationSource::Slack,
      .parse_mode = ParseMode::Markdown,
      .edit_throttle_ms = 700,
      .conversation_skill = "scripted-skill"};
  auto registration = add_platform(row);
  ASSERT_TRUE(registration) << registration.error().display();
  EXPECT_FALSE(add_platform(row)) << "a second row of a type or a name is refused";

  EXPECT_EQ(to_string(kScripted), "scripted");
  EXPECT_EQ(plugin_type_from_str("scripted"), kScripted);
  EXPECT_EQ(default_plugin_name(kScripted), "Scripted Bot");
  EXPECT_EQ(chat_edit_throttle_ms(kScripted), 700U);
  EXPECT_EQ(PlatformHosts{}.get("scripted_api"), "https://scripted.example");
  const auto test = common::record::read_text<api_types::channel::TestPluginRequest>(
      R"({"plugin_id":"scripted","token":"t","extra_config":{"app_id":"acct"}})");
  ASSERT_TRUE(test);
  const auto credentials = build_test_config(*test).credentials;
  // The row's credentials entry decides where each value goes: token lands in bot_token and app_id
  // in account_id. The plain token field staying unset shows that no default mapping was applied
  // as well.
  EXPECT_EQ(credentials.bot_token, "t");
  EXPECT_EQ(credentials.account_id, "acct");
  EXPECT_FALSE(credentials.token);

  // Declared before the harness, so it is destroyed after it and its database outlasts the bridge
  // that uses the service.
  ServiceOnDb agent_side;  // the real message service over a recording conversation service
  agent_side.prefer("assistant.scripted.defaultModel", R"({"id":"prov","use_model":"m1"})");
  testing::BridgeHarness h;
  // The row's factory captured this log, so the harness gets the same one and both see the same
  // deliveries. The log, the service and the factory are put in place before start, which brings
  // the platform up.
  h.log_ = log;
  h.deps.message_service = agent_side.service;
  h.plugin_factory = builtin_plugin_factory(PluginDeps{});  // the row's factory
  h.start({kScripted});
  // The conversation the recording service "creates" is stored, so the lane
  // can bind it to the chat's session.
  ASSERT_TRUE(h.run(
      [&] { return h.service->conversations->create(testing::scripted_conversation("conv-1", "acp")); }));
  // Without this the sender would be answered with a pairing code and the message would not reach
  // the agent.
  h.authorize("u1", kScripted);
  h.say(kScripted, "c1", "u1", "hello");
  // The placeholder, then the first text of the turn as an edit.
  ASSERT_TRUE(h.wait_deliveries("c1", 2));
  ASSERT_EQ(agent_side.conversations->created.size(), 1U);
  const auto& created = agent_side.conversations->created[0];
  EXPECT_EQ(created.source, common::ConversationSource::Slack);
  EXPECT_EQ(created.name.value_or("").substr(0, 4), "scr-");
  EXPECT_EQ(created.extra["enabled_skills"], Json::array({"scripted-skill"}));
  EXPECT_EQ(agent_side.conversations->sent_content, "hello");

  // The task's key is the id the recording service answered with, conv-1, the same id as the
  // conversation stored above. Sending the finish event there ends the turn that hello began.
  agent_side.tasks->tasks.at("conv-1")->events.send(finish_event());
  // The reply is delivered asynchronously, so the test waits for it. The buttons identify the
  // final message; waiting for the text alone could stop at the earlier edit.
  ASSERT_TRUE(testing::wait_until([&] {
    auto got = log->for_chat("c1");
    return !got.empty() && got.back().message.buttons.has_value();
  }));
  const auto last = log->for_chat("c1").back();
  // The mark appears once, so the row's format is applied to the agent's raw text and not again to
  // text that an earlier edit had already marked.
  EXPECT_EQ(last.message.text, "[scripted] first");
  EXPECT_EQ(last.message.parse_mode, ParseMode::Markdown);
}

}  // namespace
}  // namespace mirbex::channel::bridge

namespace mirbex::channel::bridge {
namespace {

TEST(BridgeExecutor, AnExpiredPendingCodeIsReplacedByANewOne) {
  channel::testing::ChannelDb db;
  auto bus = std::make_shared<channel::testing::RecordingBus>();
  auto now = std::make_shared<std::int64_t>(common::now_ms());
  // The pairing service and the executor read the same shared number as their clock, so moving it
  // forward expires a code for both without waiting.
  auto pairing = std::make_shared<PairingService>(db.repo(), bus, [now] { return *now; });
  auto prefs = std::make_shared<db::SqliteClientPreferenceRepository>(db.database(), std::nullopt);
  ActionExecutor executor(
      ActionExecutorDeps{pairing, std::make_shared<SessionManager>(db.repo()),
                         std::make_shared<channel_settings::ChannelSettingsService>(prefs), db.repo(), "acp",
                         [now] { return *now; }});
  // The code is the six characters after the marker, which is itself seven characters long, hence
  // the offset. The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a
  // void function.
  auto code_of = [&](bool fresh) {
    auto reply = run_to_end(executor.handle_unauthorized("u9", "lark", "Nine", fresh));
    EXPECT_TRUE(reply.has_value());
    const auto text = reply->text.value_or("");
    return text.substr(text.find("code: *") + 7, 6);
  };
  const auto first = code_of(false);
  EXPECT_EQ(code_of(false), first);
  // Empties the record of the announcement made for the first code, so that the check below sees
  // only what the next request adds.
  bus->take();
  EXPECT_EQ(code_of(false), first);
  EXPECT_TRUE(bus->take().empty()) << "a code answered again announces nothing";
  *now += kPairingCodeLifetimeMs + 1;
  // The clock now stands one millisecond past the code's lifetime, so the pending code no longer
  // counts and the same request draws a new one.
  const auto second = code_of(false);
  EXPECT_NE(second, first);
  // Here the clock has not moved since the second code was made: asking for a fresh one replaces a
  // code that is still valid.
  EXPECT_NE(code_of(true), second);
}

// The client preferences, with each read of keys counted and, while `fail`
// is set, refused as a store would.
class CountedPreferences final : public db::IClientPreferenceRepository {
 public:
  explicit CountedPreferences(std::shared_ptr<const db::IClientPreferenceRepository> inner)
      : inner_(std::move(inner)) {}
  // Mutable because get_by_keys is const. A refused read is counted as well, since the count goes
  // up before fail is checked. Reads through get_all are neither counted nor refused.
  mutable std::atomic<int> key_reads{0};
  std::atomic<bool> fail{false};
  db::DbAwaitable<std::vector<db::ClientPreference>> get_all() const override { return inner_->get_all(); }
  db::DbAwaitable<std::vector<db::ClientPreference>> get_by_keys(
      std::vector<std::string> keys) const override {
    ++key_reads;
    if (fail) co_return std::unexpected(db::DbError::rolled_back_by_another());
    co_return co_await inner_->get_by_keys(std::move(keys));
  }
  db::DbAwaitable<void> upsert_batch(std::vector<std::pair<std::string, std::string>> pairs) const override {
    return inner_->upsert_batch(std::move(pairs));
  }
  db::DbAwaitable<void> delete_keys(std::vector<std::string> keys) const override {
    return inner_->delete_keys(std::move(keys));
  }

 private:
  std::shared_ptr<const db::IClientPreferenceRepository> inner_;
};

// A message of a chat under way is dispatched on its sender's record and
// its session alone: the platform's agent setting is read for a chat that
// has no session yet, and a change of it is what the next new chat takes.
TEST(BridgeExecutor, AChatUnderWayKeepsItsSessionAndOnlyANewChatReadsTheAgentSetting) {
  channel::testing::ChannelDb db;
  auto bus = std::make_shared<channel::testing::RecordingBus>();
  auto pairing = std::make_shared<PairingService>(db.repo(), bus, [] { return common::now_ms(); });
  auto stored = std::make_shared<db::SqliteClientPreferenceRepository>(db.database(), std::nullopt);
  auto prefs = std::make_shared<CountedPreferences>(stored);
  ActionExecutor executor(
      ActionExecutorDeps{pairing,
                         std::make_shared<SessionManager>(db.repo()),
                         std::make_shared<channel_settings::ChannelSettingsService>(prefs),
                         db.repo(),
                         "acp",
                         {}});
  db::AssistantUserRow user{"user-1", "u1", "lark", std::nullopt, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(run_to_end(db.repo()->create_user(user)));
  // Writes to the inner store directly; the executor sees the change because the counting wrapper
  // reads from that same store.
  auto prefer = [&](std::string agent) {
    ASSERT_TRUE(
        run_to_end(stored->upsert_batch({{"assistant.lark.agent", Json{{"agent_type", agent}}.dump()}})));
  };
  auto say = [&](std::string sender, std::string chat) {
    UnifiedIncomingMessage message;
    // The id is built before chat is moved from on the next line. Two messages in the same chat
    // share an id here, and the executor still dispatches both.
    message.id = "m-" + chat;
    message.chat_id = std::move(chat);
    message.user.id = std::move(sender);
    message.content.text = "hello";
    message.platform = PluginType::Lark;
    return run_to_end(executor.handle_incoming_message(std::move(message)));
  };
  // Turns an outcome into the stored session. Anything but a dispatch, such as a pairing answer,
  // gives a blank row, so the caller's comparisons then fail instead of reading the wrong
  // alternative.
  auto session_of = [&](const ChannelResult<MessageOutcome>& outcome) -> db::AssistantSessionRow {
    EXPECT_TRUE(outcome) << outcome.error().display();
    if (!outcome || !std::holds_alternative<DispatchVerdict>(*outcome)) return {};
    auto row = run_to_end(db.repo()->get_session(std::get<DispatchVerdict>(*outcome).session_id));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : db::AssistantSessionRow{};
  };

  prefer("acp");
  const auto first = session_of(say("u1", "c1"));
  EXPECT_EQ(first.user_id, "user-1");
  EXPECT_EQ(first.agent_type, "acp");
  // The first message of a chat costs exactly one read of the settings. The counts below build on
  // this: still one after the second message in c1, two after the first in c2.
  EXPECT_EQ(prefs->key_reads, 1);

  // The setting changed between two messages: the chat under way keeps its
  // session (touched) without reading it; a new chat takes the new one.
  prefer("mirbex");
  const auto again = session_of(say("u1", "c1"));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.agent_type, "acp");
  // Equal values are allowed, because both messages can fall within the same tick of the clock.
  EXPECT_GE(again.last_activity, first.last_activity);
  EXPECT_EQ(prefs->key_reads, 1);
  const auto other = session_of(say("u1", "c2"));
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(other.agent_type, "mirbex");
  EXPECT_EQ(prefs->key_reads, 2);

  // A preference store that fails for now holds up a new chat only.
  prefs->fail = true;
  EXPECT_EQ(session_of(say("u1", "c1")).id, first.id);
  auto refused = say("u1", "c3");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_store_failure(refused.error())) << refused.error().display();

  // A sender nobody authorised is answered with a pairing code, and gets no
  // session.
  auto stranger = say("u9", "c9");
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(std::holds_alternative<ActionResponse>(*stranger));
  EXPECT_NE(std::get<ActionResponse>(*stranger).text.value_or("").find("code"), std::string::npos);
  auto sessions = run_to_end(db.repo()->get_all_sessions());
  ASSERT_TRUE(sessions);
  // Only c1 and c2 have sessions: c3 was refused before one was stored, and c9 belongs to the
  // unauthorised sender.
  EXPECT_EQ(sessions->size(), 2U);
}

}  // namespace
}  // namespace mirbex::channel::bridge
