#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/error.hpp"

namespace mirbex::channel::bridge {
namespace {

using testing::BridgeHarness;
using testing::Delivery;
using testing::error_event;
using testing::finish_event;
using testing::text_event;
using testing::tool_event;
using testing::wait_until;

std::string delivery_text(const Delivery& d) { return d.message.text.value_or("(none)"); }

TEST(BridgePairing, UnknownUserGetsPendingCodeAgainAndRefreshIssuesANewOne) {
  BridgeHarness h;
  h.start({PluginType::Telegram});
  h.say(PluginType::Telegram, "c1", "stranger", "hello");
  ASSERT_TRUE(h.wait_deliveries("c1", 1));
  h.say(PluginType::Telegram, "c1", "stranger", "hello again");
  ASSERT_TRUE(h.wait_deliveries("c1", 2));
  h.press(PluginType::Telegram, "c1", "stranger", "pairing.refresh");
  ASSERT_TRUE(h.wait_deliveries("c1", 3));
  auto got = h.log_->for_chat("c1");
  auto code_of = [](const Delivery& d) {
    const auto text = delivery_text(d);
    const auto at = text.find("code: *");
    return at == std::string::npos ? std::string() : text.substr(at + 7, 6);
  };
  ASSERT_EQ(code_of(got[0]).size(), 6U) << delivery_text(got[0]);
  EXPECT_EQ(code_of(got[0]), code_of(got[1]));
  EXPECT_NE(code_of(got[2]), code_of(got[0]));
  ASSERT_TRUE(got[0].message.buttons);
  EXPECT_EQ((*got[0].message.buttons)[0][0].action, "pairing.refresh");
  EXPECT_TRUE(h.service->turns().empty());
}

TEST(BridgeRelay, EditableTurnPlaceholderEditsAndFinalWithButtons) {
  BridgeHarness h;
  h.start({PluginType::Telegram});
  h.authorize("u1", PluginType::Telegram);
  h.say(PluginType::Telegram, "c1", "u1", "hi");
  ASSERT_TRUE(h.wait_turns(1));
  ASSERT_TRUE(h.wait_deliveries("c1", 1));
  auto turn = h.service->turns()[0];
  EXPECT_EQ(turn.text, "hi");
  turn.events->send(text_event("**Hello**"));
  ASSERT_TRUE(h.wait_deliveries("c1", 2));
  turn.events->send(tool_event("read_file"));
  ASSERT_TRUE(h.wait_deliveries("c1", 3));
  turn.events->send(text_event(" world"));
  turn.events->send(finish_event());
  ASSERT_TRUE(wait_until([&] {
    auto got = h.log_->for_chat("c1");
    return !got.empty() && got.back().message.buttons.has_value();
  }));
  auto got = h.log_->for_chat("c1");
  EXPECT_EQ(delivery_text(got[0]), "⏳ Thinking...");
  EXPECT_FALSE(got[0].edit);
  EXPECT_EQ(delivery_text(got[1]), "<b>Hello</b>");
  EXPECT_EQ(got[1].message.parse_mode, ParseMode::Html);
  EXPECT_EQ(delivery_text(got[2]), "⏳ read_file...");
  const auto& last = got.back();
  EXPECT_TRUE(last.edit);
  EXPECT_EQ(last.message_id, got[0].message_id);
  EXPECT_EQ(delivery_text(last), "<b>Hello</b> world");
  EXPECT_EQ(last.message.message_type, OutgoingMessageType::Interactive);
  ASSERT_EQ((*last.message.buttons)[0].size(), 3U);
  EXPECT_EQ((*last.message.buttons)[0][2].action, "session.new");
}

TEST(BridgeRelay, ErrorAndTextlessTurnsEndWithAFinalEditCarryingButtons) {
  BridgeHarness h;
  h.start({PluginType::Dingtalk});
  h.authorize("u1", PluginType::Dingtalk);
  h.say(PluginType::Dingtalk, "c1", "u1", "one");
  ASSERT_TRUE(h.wait_turns(1));
  ASSERT_TRUE(h.wait_deliveries("c1", 1));
  h.service->turns()[0].events->send(text_event("partial"));
  h.service->turns()[0].events->send(error_event("model exploded"));
  ASSERT_TRUE(wait_until([&] { return h.log_->for_chat("c1").back().message.buttons.has_value(); }));
  EXPECT_EQ(delivery_text(h.log_->for_chat("c1").back()), "❌ model exploded");

  h.say(PluginType::Dingtalk, "c1", "u1", "two");
  ASSERT_TRUE(h.wait_turns(2));
  const auto before = h.log_->for_chat("c1").size();
  ASSERT_TRUE(h.wait_deliveries("c1", before + 0));
  ASSERT_TRUE(wait_until([&] { return delivery_text(h.log_->for_chat("c1").back()) == "⏳ Thinking..."; }));
  h.service->turns()[1].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] {
    auto last = h.log_->for_chat("c1").back();
    return last.edit && last.message.buttons.has_value();
  }));
  EXPECT_EQ(delivery_text(h.log_->for_chat("c1").back()), "⏳ Thinking...");
}

// A Lark chat whose first message runs as a turn while "second" comes
// behind it.
void second_waits_behind_first(BridgeHarness& h) {
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  h.say(PluginType::Lark, "c1", "u1", "first");
  ASSERT_TRUE(h.wait_turns(1));
  h.say(PluginType::Lark, "c1", "u1", "second");
}

// The lane's second turn ends, and with it the lane, after two turns.
void end_the_second_turn(BridgeHarness& h) {
  h.service->turns()[1].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
  EXPECT_EQ(h.service->turns().size(), 2U);
}

TEST(BridgeLanes, BurstDuringATurnBecomesOneMergedTurn) {
  BridgeHarness h;
  ASSERT_NO_FATAL_FAILURE(second_waits_behind_first(h));
  h.say(PluginType::Lark, "c1", "u1", "   ");
  h.say(PluginType::Lark, "c1", "u1", "third");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 3; }));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(h.wait_turns(2));
  auto turns = h.service->turns();
  EXPECT_EQ(turns[1].text, "second\n\nthird");
  EXPECT_EQ(turns[1].session_id, turns[0].session_id);
  ASSERT_NO_FATAL_FAILURE(end_the_second_turn(h));
}

// A message that waits behind a running turn while the chat starts a new
// session ("/new", an agent switch) goes to the new session, never lost.
TEST(BridgeLanes, AMessageWaitingWhileTheChatStartsANewSessionGoesToTheNewOne) {
  BridgeHarness h;
  ASSERT_NO_FATAL_FAILURE(second_waits_behind_first(h));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  h.say(PluginType::Lark, "c1", "u1", "/new");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& d : h.log_->for_chat("c1")) {
      if (delivery_text(d).starts_with("New session created.")) return true;
    }
    return false;
  }));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(h.wait_turns(2));
  auto turns = h.service->turns();
  EXPECT_EQ(turns[1].text, "second");
  EXPECT_NE(turns[1].session_id, turns[0].session_id);
  ASSERT_NO_FATAL_FAILURE(end_the_second_turn(h));
}

// The channel store, with the chat-session lookup of the next message
// after `hold_next()` held until `release()`.
class HeldSessionLookup final : public db::IChannelRepository {
 public:
  template <class T>
  using R = db::DbAwaitable<T>;
  explicit HeldSessionLookup(std::shared_ptr<const db::IChannelRepository> inner)
      : inner_(std::move(inner)) {}
  void hold_next() {
    std::lock_guard hold(mutex_);
    hold_next_ = true;
  }
  int held() {
    std::lock_guard hold(mutex_);
    return held_;
  }
  void release() { released_.notify_one(); }
  // The lookup after `hold_next()` waits here until `release()`.
  boost::asio::awaitable<void> held_if_asked() const {
    bool held = false;
    {
      std::lock_guard hold(mutex_);
      held = std::exchange(hold_next_, false);
      if (held) ++held_;
    }
    if (held) co_await released_.notified();
  }
  R<std::optional<db::AssistantSessionRow>> touch_session_of_chat(std::string user_id,
                                                                  std::string chat_id) const override {
    co_await held_if_asked();
    co_return co_await inner_->touch_session_of_chat(std::move(user_id), std::move(chat_id));
  }
  R<db::ChatOfUser> touch_chat_of_platform_user(std::string platform_user_id, std::string platform_type,
                                                std::string chat_id) const override {
    co_await held_if_asked();
    co_return co_await inner_->touch_chat_of_platform_user(std::move(platform_user_id),
                                                           std::move(platform_type), std::move(chat_id));
  }
#define MIRBEX_FORWARD(T, NAME, PARAMS, ARGS) \
  R<T> NAME PARAMS const override { return inner_->NAME ARGS; }
  MIRBEX_FORWARD(std::vector<db::ChannelPluginRow>, get_all_plugins, (), ())
  MIRBEX_FORWARD(std::optional<db::ChannelPluginRow>, get_plugin, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(void, upsert_plugin, (db::ChannelPluginRow row), (std::move(row)))
  MIRBEX_FORWARD(void, update_plugin_status, (std::string id, db::PluginStatusUpdate update),
                 (std::move(id), std::move(update)))
  MIRBEX_FORWARD(void, delete_plugin, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(std::vector<db::AssistantUserRow>, get_all_users, (), ())
  MIRBEX_FORWARD(std::optional<db::AssistantUserRow>, get_user, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(std::optional<db::AssistantUserRow>, get_user_by_platform, (std::string a, std::string b),
                 (std::move(a), std::move(b)))
  MIRBEX_FORWARD(void, create_user, (db::AssistantUserRow row), (std::move(row)))
  MIRBEX_FORWARD(void, update_user_last_active, (std::string id, std::int64_t at), (std::move(id), at))
  MIRBEX_FORWARD(void, delete_user, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(std::vector<db::AssistantSessionRow>, get_all_sessions, (), ())
  MIRBEX_FORWARD(std::optional<db::AssistantSessionRow>, get_session, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(db::AssistantSessionRow, get_or_create_session,
                 (std::string a, std::string b, db::AssistantSessionRow row),
                 (std::move(a), std::move(b), std::move(row)))
  MIRBEX_FORWARD(void, update_session_activity, (std::string id, std::int64_t at), (std::move(id), at))
  MIRBEX_FORWARD(void, update_session_conversation, (std::string a, std::string b),
                 (std::move(a), std::move(b)))
  MIRBEX_FORWARD(void, update_session_agent_type, (std::string a, std::string b),
                 (std::move(a), std::move(b)))
  MIRBEX_FORWARD(void, delete_sessions_by_user, (std::string id), (std::move(id)))
  MIRBEX_FORWARD(void, delete_session_by_user_chat, (std::string a, std::string b),
                 (std::move(a), std::move(b)))
  MIRBEX_FORWARD(std::vector<std::optional<std::int64_t>>, keep_intake,
                 (std::vector<db::IntakeKeep> items, std::int64_t at, std::int64_t since),
                 (std::move(items), at, since))
  MIRBEX_FORWARD(std::vector<db::IntakeEntry>, waiting_intake, (std::int64_t after, std::uint32_t n),
                 (after, n))
  MIRBEX_FORWARD(std::vector<db::IntakeChatKey>, waiting_intake_chats,
                 (std::int64_t after, std::int64_t until), (after, until))
  MIRBEX_FORWARD(std::vector<db::IntakeEntry>, waiting_intake_rows, (std::vector<std::int64_t> seqs),
                 (std::move(seqs)))
  MIRBEX_FORWARD(std::int64_t, last_intake_seq, (), ())
  MIRBEX_FORWARD(std::vector<std::int64_t>, intake_carried_by, (std::string key), (std::move(key)))
  MIRBEX_FORWARD(void, cross_off_intake, (std::vector<std::int64_t> seqs, std::int64_t at),
                 (std::move(seqs), at))
  MIRBEX_FORWARD(void, mark_intake_sending,
                 (std::vector<std::int64_t> seqs, std::string a, std::string b, std::int64_t at),
                 (std::move(seqs), std::move(a), std::move(b), at))
  MIRBEX_FORWARD(std::uint64_t, prune_intake, (std::int64_t before), (before))
  MIRBEX_FORWARD(std::optional<std::string>, get_platform_cursor, (std::string id, std::string account),
                 (std::move(id), std::move(account)))
  MIRBEX_FORWARD(void, set_platform_cursor,
                 (std::string id, std::string account, std::string cursor, std::int64_t at),
                 (std::move(id), std::move(account), std::move(cursor), at))
  MIRBEX_FORWARD(void, set_aside_platform_cursor, (std::string id, std::string account, std::string aside),
                 (std::move(id), std::move(account), std::move(aside)))
  MIRBEX_FORWARD(void, create_pairing, (db::PairingCodeRow row), (std::move(row)))
  MIRBEX_FORWARD(std::vector<db::PairingCodeRow>, get_pending_pairings, (), ())
  MIRBEX_FORWARD(std::optional<db::PairingCodeRow>, get_pairing_by_code, (std::string code),
                 (std::move(code)))
  MIRBEX_FORWARD(void, update_pairing_status, (std::string a, std::string b), (std::move(a), std::move(b)))
  MIRBEX_FORWARD(std::uint64_t, cleanup_expired_pairings, (std::int64_t now), (now))
  MIRBEX_FORWARD(std::uint64_t, delete_pairings_expired_before, (std::int64_t cutoff), (cutoff))
#undef MIRBEX_FORWARD

 private:
  std::shared_ptr<const db::IChannelRepository> inner_;
  mutable std::mutex mutex_;
  mutable bool hold_next_ = false;  // guarded by mutex_
  mutable int held_ = 0;            // guarded by mutex_
  mutable common::async::Notify released_;
};

// A message whose verdict is still being reached when a later message of
// its chat is queued: the next turn waits for it and carries both, in the
// order they came, never the later one first. A message answered without a
// turn holds nothing up while its answer is on its way.
TEST(BridgeLanes, ATurnWaitsForTheEarlierMessagesOfItsChatStillOnTheirWay) {
  BridgeHarness h;
  auto lookups = std::make_shared<HeldSessionLookup>(h.db_.repo());
  h.deps.session_manager = std::make_shared<SessionManager>(lookups);
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  h.authorize("u2", PluginType::Lark);
  h.say(PluginType::Lark, "c1", "u1", "first");
  ASSERT_TRUE(h.wait_turns(1));
  lookups->hold_next();
  h.say(PluginType::Lark, "c1", "u1", "second");
  ASSERT_TRUE(wait_until([&] { return lookups->held() == 1; }));
  h.say(PluginType::Lark, "c1", "u2", "third");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  h.service->turns()[0].events->send(finish_event());
  // The first turn's reply is final: the lane is past it, and waits.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& d : h.log_->for_chat("c1"))
      if (d.edit && d.message.buttons) return true;
    return false;
  }));
  EXPECT_EQ(h.service->turns().size(), 1U);
  lookups->release();
  ASSERT_TRUE(h.wait_turns(2));
  EXPECT_EQ(h.service->turns()[1].text, "second\n\nthird");

  // u3 is not paired: its code's message is held on its way.
  h.log_->hold_prefix = "Welcome!";
  h.say(PluginType::Lark, "c1", "u3", "hello");
  ASSERT_TRUE(wait_until([&] { return h.log_->held_now() == 1; }));
  h.say(PluginType::Lark, "c1", "u1", "fourth");
  h.service->turns()[1].events->send(finish_event());
  ASSERT_TRUE(h.wait_turns(3));
  EXPECT_EQ(h.service->turns()[2].text, "fourth");
  h.log_->release_held();
  h.service->turns()[2].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

TEST(BridgeLanes, TwoChatsRunSideBySideAndABusySendAnswersTheError) {
  BridgeHarness h;
  h.start({PluginType::Slack, PluginType::Discord});
  h.authorize("u1", PluginType::Slack);
  h.authorize("u1", PluginType::Discord);
  h.say(PluginType::Slack, "c1", "u1", "a");
  ASSERT_TRUE(h.wait_turns(1));
  h.say(PluginType::Discord, "c1", "u1", "b");  // the same chat id on another platform
  ASSERT_TRUE(h.wait_turns(2));
  EXPECT_EQ(h.bridge.orchestrator->lanes()->lane_count(), 2U);
  h.service->fail_with = ChannelError::send_failed("Conversation is busy: conv-x");
  h.say(PluginType::Slack, "c2", "u1", "c");
  ASSERT_TRUE(h.wait_deliveries("c2", 1));
  EXPECT_EQ(delivery_text(h.log_->for_chat("c2")[0]), "❌ Message send failed: Conversation is busy: conv-x");
  h.service->fail_with.reset();
  for (auto& turn : h.service->turns()) turn.events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

bool no_error_line(const std::vector<Delivery>& got) {
  for (const auto& d : got)
    if (delivery_text(d).starts_with("❌")) return false;
  return true;
}

// Turn `index` ends and lets go of its conversation; the lane then ends.
void end_last_turn(BridgeHarness& h, std::size_t index) {
  const auto turn = h.service->turns()[index];
  turn.events->send(finish_event());
  h.service->release_claim(turn.conversation_id);
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

TEST(BridgeLanes, TheNextTurnIsSentOnlyOnceThePreviousTurnLetGoOfTheConversation) {
  BridgeHarness h;
  h.service->hold_claims = true;
  ASSERT_NO_FATAL_FAILURE(second_waits_behind_first(h));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  const auto first = h.service->turns()[0];
  first.events->send(text_event("one"));
  first.events->send(finish_event());
  // The reply is complete, but the turn still holds the conversation: the
  // lane waits for it to let go.
  ASSERT_TRUE(wait_until([&] {
    auto got = h.log_->for_chat("c1");
    return !got.empty() && got.back().edit && got.back().message.buttons.has_value();
  }));
  ASSERT_TRUE(wait_until([&] { return h.service->waiting() == 1; }));
  EXPECT_EQ(h.service->turns().size(), 1U);
  EXPECT_EQ(h.service->held_refusals(), 0);
  EXPECT_EQ(h.bridge.orchestrator->lanes()->queued_jobs(), 1U);

  h.service->release_claim(first.conversation_id);
  ASSERT_TRUE(h.wait_turns(2));
  EXPECT_EQ(h.service->turns()[1].text, "second");
  ASSERT_NO_FATAL_FAILURE(end_last_turn(h, 1));
  EXPECT_EQ(h.service->held_refusals(), 0);
  EXPECT_TRUE(no_error_line(h.log_->for_chat("c1")));
}

TEST(BridgeLanes, MessagesForAConversationHeldByAnotherTurnWaitInTheLaneUntilItEnds) {
  BridgeHarness h;
  h.service->hold_claims = true;
  h.start({PluginType::Slack});
  h.authorize("u1", PluginType::Slack);
  h.say(PluginType::Slack, "c1", "u1", "first");
  ASSERT_TRUE(h.wait_turns(1));
  const auto first = h.service->turns()[0];
  ASSERT_NO_FATAL_FAILURE(end_last_turn(h, 0));

  // A desktop turn holds the conversation: the chat's messages stay in
  // the lane, none is answered with an error, none reaches the agent yet.
  h.service->claim(first.conversation_id, "desktop-turn");
  const auto before = h.log_->for_chat("c1").size();
  h.say(PluginType::Slack, "c1", "u1", "hello");
  ASSERT_TRUE(wait_until([&] { return h.service->held_refusals() == 1 && h.service->waiting() == 1; }));
  h.say(PluginType::Slack, "c1", "u1", "more");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 2; }));
  EXPECT_EQ(h.log_->for_chat("c1").size(), before);
  EXPECT_EQ(h.service->turns().size(), 1U);

  h.service->release_claim(first.conversation_id);
  ASSERT_TRUE(h.wait_turns(2));
  EXPECT_EQ(h.service->turns()[1].text, "hello\n\nmore");
  ASSERT_NO_FATAL_FAILURE(end_last_turn(h, 1));
  EXPECT_TRUE(no_error_line(h.log_->for_chat("c1")));
}

TEST(BridgeCommands, CommandsButtonsAndBadInput) {
  BridgeHarness h;
  h.start({PluginType::Telegram});
  h.authorize("u1", PluginType::Telegram);
  struct Case {
    std::string action;
    std::optional<std::map<std::string, std::string>> params;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"help.show", std::nullopt, "How can I help?"},
      {"agent.show", std::nullopt, "Available agents:"},
      {"agent.select", std::map<std::string, std::string>{{"agentType", "gemini"}},
       "This agent type is no longer supported for new conversations."},
      {"agent.select", std::nullopt, "Agent switched to: acp"},
      {"session.status", std::nullopt, "Session: "},
      {"nonsense.thing", std::nullopt, "Unknown action: nonsense.thing"},
      {"chat.bogus", std::nullopt, "Unknown action: chat.bogus"},
      {"pairing.check", std::nullopt, "You are authorized!"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    h.press(PluginType::Telegram, "c1", "u1", c.action, c.params);
    ASSERT_TRUE(h.wait_deliveries("c1", ++n)) << c.action;
    const auto text = delivery_text(h.log_->for_chat("c1").back());
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << c.action << ": " << text;
    if (c.action == "agent.show") {
      const auto buttons = *h.log_->for_chat("c1").back().message.buttons;
      ASSERT_EQ(buttons[0].size(), 2U);
      EXPECT_EQ(buttons[0][0].params->at("agentType"), "mirbex");
      EXPECT_EQ(buttons[0][1].params->at("agentType"), "acp");
    }
  }
  // A button acknowledgement without text sends nothing; /new answers,
  // keeping the agent chosen above.
  h.press(PluginType::Telegram, "c1", "u1", "action.copy");
  h.say(PluginType::Telegram, "c1", "u1", "  /new ");
  ASSERT_TRUE(h.wait_deliveries("c1", ++n));
  EXPECT_TRUE(delivery_text(h.log_->for_chat("c1").back())
                  .starts_with("New session created.\nAgent: acp\nSession: "));
  // A blank message, which the conversation would refuse, gets one clear
  // line instead of a failed send.
  h.say(PluginType::Telegram, "c1", "u1", "   ");
  ASSERT_TRUE(h.wait_deliveries("c1", ++n));
  EXPECT_EQ(delivery_text(h.log_->for_chat("c1").back()), std::string(kNothingToReadText));
  EXPECT_TRUE(h.service->turns().empty());
}

// An agent switch takes effect with the chat's next message. The platform
// has no agent setting, so a chat starts on the built-in engine ("mirbex").
TEST(BridgeCommands, AgentSwitchReachesTheChosenAgent) {
  struct Case {
    std::string name;
    bool converse_first;     // a finished turn (a bound conversation) before the switch
    std::string select;      // the "agentType" pressed
    std::string reply;       // the answer to the press
    bool then_new;           // "/new" after the switch
    std::string next_agent;  // the agent type of the next message's session
    bool same_conversation;  // the next message continues the first conversation
  };
  const Case cases[] = {
      {"before any conversation", false, "acp", "Agent switched to: acp", false, "acp", false},
      {"mid-conversation", true, "acp", "Agent switched to: acp", false, "acp", false},
      {"the same agent", true, "mirbex", "Agent switched to: mirbex", false, "mirbex", true},
      {"another name of the same agent", true, "tolvrs", "Agent switched to: tolvrs", false, "mirbex", true},
      {"then /new, mid-conversation", true, "acp", "Agent switched to: acp", true, "acp", false},
      {"then /new, before any conversation", false, "acp", "Agent switched to: acp", true, "acp", false},
      {"a refused type", true, "gemini", "This agent type is no longer supported for new conversations.",
       false, "mirbex", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.start({PluginType::Telegram});
    h.authorize("u1", PluginType::Telegram);
    auto answer = [&](const std::function<void()>& act) {
      const auto before = h.log_->for_chat("c1").size();
      act();
      EXPECT_TRUE(h.wait_deliveries("c1", before + 1));
      return delivery_text(h.log_->for_chat("c1").back());
    };
    std::optional<testing::ScriptedTurn> first;
    if (c.converse_first) {
      h.say(PluginType::Telegram, "c1", "u1", "first");
      ASSERT_TRUE(h.wait_turns(1));
      first = h.service->turns()[0];
      EXPECT_EQ(first->agent_type, "mirbex");
      first->events->send(finish_event());
      // The lane is gone once the relay ended: the conversation is bound.
      ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
    }
    EXPECT_EQ(answer([&] {
                h.press(PluginType::Telegram, "c1", "u1", "agent.select",
                        std::map<std::string, std::string>{{"agentType", c.select}});
              }),
              c.reply);
    if (c.then_new) {
      EXPECT_TRUE(answer([&] {
                    h.say(PluginType::Telegram, "c1", "u1", "/new");
                  }).starts_with("New session created.\nAgent: " + c.next_agent + "\nSession: "));
    }
    const std::size_t seen = first ? 1 : 0;
    h.say(PluginType::Telegram, "c1", "u1", "next");
    ASSERT_TRUE(h.wait_turns(seen + 1));
    const auto next = h.service->turns()[seen];
    EXPECT_EQ(next.text, "next");
    EXPECT_EQ(next.agent_type, c.next_agent);
    if (first) {
      EXPECT_EQ(next.conversation_id == first->conversation_id, c.same_conversation);
      EXPECT_EQ(next.session_id == first->session_id, c.same_conversation);
    }
    next.events->send(finish_event());
    ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
    // One session for the chat, on the agent the next message ran on, bound
    // to the conversation that message went to; the user still paired.
    auto sessions = h.run([&] { return h.sessions_->get_active_sessions(); });
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1U);
    EXPECT_EQ((*sessions)[0].id, next.session_id);
    EXPECT_EQ((*sessions)[0].agent_type, c.same_conversation ? "mirbex" : c.next_agent);
    EXPECT_EQ((*sessions)[0].conversation_id, next.conversation_id);
    auto paired = h.run([&] { return h.pairing_->is_user_authorized("u1", "telegram"); });
    ASSERT_TRUE(paired);
    EXPECT_TRUE(paired->has_value());
    // The old conversation heard nothing more.
    std::size_t to_first = 0;
    for (const auto& turn : h.service->turns()) {
      if (first && turn.conversation_id == first->conversation_id) ++to_first;
    }
    EXPECT_EQ(to_first, first ? (c.same_conversation ? 2U : 1U) : 0U);
    EXPECT_EQ(h.service->turns().size(), seen + 1);
  }
}

// ---- Weixin ----

class WeixinWorkspace {
 public:
  WeixinWorkspace() {
    for (int i = 0; i < 7; ++i) write("img" + std::to_string(i) + ".png");
    write("report.pdf");
    std::filesystem::create_directories(outside_.path);
    std::ofstream(outside_.path / "secret.txt") << "secret";
    std::filesystem::create_symlink(outside_.path / "secret.txt", dir_.path / "link.txt");
  }
  std::string root() const { return dir_.path.string(); }
  std::string outside_file() const { return (outside_.path / "secret.txt").string(); }
  std::string path(const std::string& name) const { return (dir_.path / name).string(); }

 private:
  void write(const std::string& name) { std::ofstream(dir_.path / name) << "data"; }
  common::testing::TempDir dir_{"bridge-ws"};
  common::testing::TempDir outside_{"bridge-outside"};
};

std::string send_block(const std::string& type, const std::string& path) {
  return std::string(kSendStartMarker) + R"({"type":")" + type + R"(","path":")" + path +
         R"(","caption":"cap"})" + std::string(kSendEndMarker);
}

TEST(BridgeWeixin, NoticeSegmentsBudgetParkingAndTheKeyword) {
  WeixinWorkspace ws;
  BridgeHarness h;
  h.service->workspace = ws.root();
  auto notice = std::make_shared<common::async::Notify>();
  h.deps.notice_delay = [notice]() -> boost::asio::awaitable<void> { co_await notice->notified(); };
  h.start({PluginType::Weixin});
  h.authorize("u1", PluginType::Weixin);
  h.say(PluginType::Weixin, "w1", "u1", "send me pictures");
  ASSERT_TRUE(h.wait_turns(1));
  auto turn = h.service->turns()[0];
  notice->notify_one();
  ASSERT_TRUE(h.wait_deliveries("w1", 1));
  EXPECT_EQ(delivery_text(h.log_->for_chat("w1")[0]), "🤔 正在处理,请稍候…");
  turn.events->send(text_event("Looking <b>now</b>"));
  turn.events->send(tool_event("list_files"));
  ASSERT_TRUE(h.wait_deliveries("w1", 2));
  EXPECT_EQ(delivery_text(h.log_->for_chat("w1")[1]), "Looking now");
  std::string reply = "Here they are.\n";
  for (int i = 0; i < 7; ++i) reply += send_block("image", ws.path("img" + std::to_string(i) + ".png"));
  reply += send_block("file", ws.outside_file());
  reply += send_block("file", ws.path("link.txt"));
  reply += send_block("file", "../" + std::filesystem::path(ws.outside_file()).filename().string());
  turn.events->send(text_event(reply));
  turn.events->send(finish_event());
  // Notice sent: a media set of 7 gets 4 − 1 = 3 files now, 4 parked, and
  // the overflow notice; the refused files count nowhere.
  ASSERT_TRUE(
      wait_until([&] { return delivery_text(h.log_->for_chat("w1").back()).starts_with("📦 还有 4 张"); }));
  auto got = h.log_->for_chat("w1");
  ASSERT_EQ(got.size(), 2U + 3U + 1U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[2 + i].message.message_type, OutgoingMessageType::Image);
    EXPECT_FALSE(got[2 + i].message.text) << "captions of a media set are dropped";
  }
  EXPECT_EQ(h.bridge.pending_media->len(PendingMediaStore::key("weixin", "w1")), 4U);
  // The keyword sends four, then the all-sent notice; the agent hears nothing.
  h.say(PluginType::Weixin, "w1", "u1", "  继续 ");
  ASSERT_TRUE(wait_until([&] { return delivery_text(h.log_->for_chat("w1").back()) == "✅ 全部发完啦。"; }));
  EXPECT_EQ(h.log_->for_chat("w1").size(), got.size() + 5);
  EXPECT_EQ(h.service->turns().size(), 1U);
  // With nothing parked the keyword is an ordinary message.
  h.say(PluginType::Weixin, "w1", "u1", "继续");
  ASSERT_TRUE(h.wait_turns(2));
  EXPECT_EQ(h.service->turns()[1].text, "继续");
  h.service->turns()[1].events->send(finish_event());
}

TEST(BridgeWeixin, OneFileWithTextAndAFailedContinuationItem) {
  WeixinWorkspace ws;
  BridgeHarness h;
  h.service->workspace = ws.root();
  h.deps.notice_delay = []() -> boost::asio::awaitable<void> {
    common::async::Notify never;
    co_await never.notified();
  };
  h.start({PluginType::Weixin});
  h.authorize("u1", PluginType::Weixin);
  h.say(PluginType::Weixin, "w1", "u1", "report please");
  ASSERT_TRUE(h.wait_turns(1));
  h.service->turns()[0].events->send(text_event("Done. " + send_block("file", "report.pdf") + "[CRON_LIST]"));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(h.wait_deliveries("w1", 2));
  auto got = h.log_->for_chat("w1");
  EXPECT_EQ(delivery_text(got[0]), "Done.");
  ASSERT_TRUE(got[0].message.buttons);
  EXPECT_EQ(got[1].message.file_path, std::filesystem::canonical(ws.path("report.pdf")).string());
  EXPECT_EQ(got[1].message.text, "cap");
  // Three parked, the second fails: first and third sent, one left.
  std::vector<MediaSend> parked;
  for (int i = 0; i < 3; ++i)
    parked.push_back(MediaSend{"p" + std::to_string(i), std::nullopt, std::nullopt, true});
  h.bridge.pending_media->set(PendingMediaStore::key("weixin", "w1"), parked);
  {
    std::lock_guard hold(h.log_->mutex);
    h.log_->fail_path = "p1";
  }
  h.say(PluginType::Weixin, "w1", "u1", "NEXT");
  ASSERT_TRUE(
      wait_until([&] { return delivery_text(h.log_->for_chat("w1").back()).starts_with("📦 还有 1 张"); }));
  auto left = h.bridge.pending_media->drain(PendingMediaStore::key("weixin", "w1"), 4);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].path, "p1");
}

TEST(BridgeKeywords, ContinuationKeywordTable) {
  const std::pair<std::string, bool> cases[] = {
      {"继续", true},
      {" NEXT ", true},
      {"继续吧!", true},
      {"好的接着来", true},
      {"", false},
      {"   ", false},
      {"请你继续发送所有的", false},
      {"please continue now", false},
      {"More", true},
      {"繼續發", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_continue_keyword(text), expected) << text;
}

struct MediaCase {
  const char* name;
  MessageContentType type;
  std::string text;
  std::optional<std::vector<UnifiedAttachment>> files;
  std::string agent_text;
};

class BridgeMedia : public ::testing::TestWithParam<MediaCase> {};

UnifiedAttachment attachment(std::optional<std::string> name, std::optional<std::string> mime,
                             std::optional<std::string> path = std::nullopt) {
  UnifiedAttachment out;
  out.file_id = "key-1";
  out.file_name = std::move(name);
  out.mime_type = std::move(mime);
  out.local_path = std::move(path);
  return out;
}

// A message of files alone is a turn whose text names them; one with
// neither text nor a file gets one clear line and no turn.
TEST_P(BridgeMedia, MessagesOfFilesAloneReachTheAgentNamed) {
  const auto& c = GetParam();
  BridgeHarness h;
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  UnifiedIncomingMessage m;
  m.id = "in";
  m.chat_id = "c1";
  m.user = UnifiedUser{"u1", "Tester", std::nullopt};
  m.content.text = c.text;
  m.content.content_type = c.type;
  m.content.attachments = c.files;
  m.platform = PluginType::Lark;
  h.push(std::move(m));
  if (c.agent_text.empty()) {
    ASSERT_TRUE(h.wait_deliveries("c1", 1));
    EXPECT_EQ(delivery_text(h.log_->for_chat("c1")[0]), std::string(kNothingToReadText));
    ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
    EXPECT_TRUE(h.service->turns().empty());
    return;
  }
  ASSERT_TRUE(h.wait_turns(1));
  EXPECT_EQ(h.service->turns()[0].text, c.agent_text);
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeMedia,
    ::testing::Values(MediaCase{"image", MessageContentType::Image, "",
                                std::vector{attachment(std::nullopt, "image/jpeg")}, "[Image]"},
                      MediaCase{"file_with_a_name", MessageContentType::File, "",
                                std::vector{attachment("report.pdf", std::nullopt)}, "[File: report.pdf]"},
                      MediaCase{"audio", MessageContentType::Audio, " ",
                                std::vector{attachment(std::nullopt, "audio/opus")}, "[Audio]"},
                      MediaCase{"fetched_files", MessageContentType::File, "",
                                std::vector{attachment("a.png", "image/png", "/data/in/a.png"),
                                            attachment("b.txt", "text/plain", "/data/in/b.txt")},
                                "[Image: /data/in/a.png]\n[File: /data/in/b.txt]"},
                      MediaCase{"a_caption_is_the_text", MessageContentType::Image, "look",
                                std::vector{attachment(std::nullopt, "image/jpeg")}, "look"},
                      MediaCase{"nothing_at_all", MessageContentType::Sticker, "", std::nullopt, ""},
                      MediaCase{"only_white_space", MessageContentType::Text, "  \n", std::nullopt, ""}),
    [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

TEST(BridgePairing, AMessageWithoutASenderGetsNoCode) {
  BridgeHarness h;
  h.start({PluginType::Wecom});
  h.say(PluginType::Wecom, "c1", "", "hello");
  h.say(PluginType::Wecom, "c1", " ", "hello");
  h.say(PluginType::Wecom, "c2", "stranger", "hello");
  ASSERT_TRUE(h.wait_deliveries("c2", 1));
  EXPECT_NE(delivery_text(h.log_->for_chat("c2")[0]).find("code: *"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
  EXPECT_TRUE(h.log_->for_chat("c1").empty());
  auto pending = h.run([&] { return h.db_.repo()->get_pending_pairings(); });
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1U);
  EXPECT_EQ((*pending)[0].platform_user_id, "stranger");
}

// "Session: …" tells sessions apart, also those made within one minute:
// the end of the id, not its time-stamp start.
TEST(BridgeCommands, SessionTextsTellSessionsMadeTogetherApart) {
  BridgeHarness h;
  h.start({PluginType::Telegram});
  h.authorize("u1", PluginType::Telegram);
  auto session_text = [&](std::size_t n) {
    const auto text = delivery_text(h.log_->for_chat("c1")[n]);
    const auto at = text.find("Session: ");
    return at == std::string::npos ? std::string() : text.substr(at + 9, text.find('\n', at) - at - 9);
  };
  h.say(PluginType::Telegram, "c1", "u1", "/new");
  ASSERT_TRUE(h.wait_deliveries("c1", 1));
  h.say(PluginType::Telegram, "c1", "u1", "/new");
  ASSERT_TRUE(h.wait_deliveries("c1", 2));
  const auto first = session_text(0);
  const auto second = session_text(1);
  EXPECT_EQ(first.size(), 8U) << first;
  EXPECT_NE(first, second);
  auto sessions = h.run([&] { return h.sessions_->get_active_sessions(); });
  ASSERT_TRUE(sessions && sessions->size() == 1);
  std::string id = (*sessions)[0].id;
  std::erase(id, '-');
  EXPECT_TRUE(id.ends_with(second)) << id << " " << second;
  h.press(PluginType::Telegram, "c1", "u1", "session.status");
  ASSERT_TRUE(h.wait_deliveries("c1", 3));
  EXPECT_EQ(session_text(2), second);
}

UnifiedIncomingMessage weixin_message(const std::string& id, const std::string& text) {
  UnifiedIncomingMessage m;
  m.id = id;
  m.chat_id = "c1";
  m.user = UnifiedUser{"u1", "Tester", std::nullopt};
  m.content.text = text;
  m.platform = PluginType::Weixin;
  m.raw = Json{{"context_token", "ctx-" + id}};
  return m;
}

// A Weixin reply answers the latest message of its turn: its sends carry
// that message's id and the context it came with, which the plugin sends
// with.
TEST(BridgeWeixin, RepliesCarryTheMessageTheyAnswer) {
  BridgeHarness h;
  h.start({PluginType::Weixin});
  h.authorize("u1", PluginType::Weixin);
  auto say = [&](const std::string& id, const std::string& text) { h.push(weixin_message(id, text)); };
  say("m1", "first");
  ASSERT_TRUE(h.wait_turns(1));
  say("m2", "second");
  say("m3", "third");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 2; }));
  h.service->turns()[0].events->send(text_event("one"));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(h.wait_turns(2));
  h.service->turns()[1].events->send(text_event("two"));
  h.service->turns()[1].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.log_->for_chat("c1").size() == 2; }));
  const auto got = h.log_->for_chat("c1");
  EXPECT_EQ(got[0].message.reply_to, "m1");
  EXPECT_EQ(got[0].message.reply_context, "ctx-m1");
  EXPECT_EQ(got[1].message.reply_to, "m3");
  EXPECT_EQ(got[1].message.reply_context, "ctx-m3");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

// A message the run before kept and never answered is taken up at start by
// a plugin that never saw it: its reply carries the context stored with it.
TEST(BridgeWeixin, AMessageTakenUpAfterARestartIsAnsweredWithItsStoredContext) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  {
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(8);
    IncomingSender before(std::move(tx), h.deps.intake);
    ASSERT_TRUE(h.run([&]() { return before.send(weixin_message("m1", "left behind")); }));
  }
  h.start({PluginType::Weixin});
  h.authorize("u1", PluginType::Weixin);
  ASSERT_NO_FATAL_FAILURE(h.take_up());
  ASSERT_TRUE(h.wait_turns(1));
  EXPECT_EQ(h.service->turns()[0].text, "left behind");
  h.service->turns()[0].events->send(text_event("answered"));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.log_->for_chat("c1").size() == 1; }));
  const auto got = h.log_->for_chat("c1");
  EXPECT_EQ(got[0].message.reply_to, "m1");
  EXPECT_EQ(got[0].message.reply_context, "ctx-m1");
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
}

TEST(BridgeKeywords, MergeJobs) {
  std::vector<DispatchJob> jobs = {{"s1", "a", "lark", "c", std::string("conv"), PluginType::Lark},
                                   {"s2", "  ", "lark", "c", std::nullopt, PluginType::Lark},
                                   {"s3", " b ", "lark", "c", std::nullopt, PluginType::Lark}};
  auto merged = merge_jobs(jobs);
  EXPECT_EQ(merged.text, "a\n\n b ");
  EXPECT_EQ(merged.session_id, "s1");
  EXPECT_EQ(merged.conversation_id, "conv");
  EXPECT_EQ(merge_jobs({{"s", "  ", "lark", "c", std::nullopt, PluginType::Lark}}).text, "");
  EXPECT_THROW(merge_jobs({}), std::logic_error);
}

// A message of chat `chat` with its own platform id.
UnifiedIncomingMessage lark_message(const std::string& chat, const std::string& id, const std::string& text) {
  UnifiedIncomingMessage m;
  m.id = id;
  m.chat_id = chat;
  m.user = UnifiedUser{"u1", "Tester", std::nullopt};
  m.content.text = text;
  m.platform = PluginType::Lark;
  return m;
}

// A bridge over a journal with a Lark plugin and its user "u1" paired.
void start_lark_with_journal(BridgeHarness& h) {
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
}

// What a run before this one took in and never carried to a turn comes back
// at start, each once; each message is crossed off once the turn carrying it
// has ended, not while it runs nor while the message waits in its lane (a
// stop now would bring it back), and one answered without a turn is crossed
// off too.
TEST(BridgeIntake, WaitingMessagesAreTakenUpOnceAndCrossedOffWhenTheirTurnHasEnded) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  {
    // The run before: kept, acknowledged, then killed.
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(8);
    IncomingSender before(std::move(tx), h.deps.intake);
    for (const auto& [chat, id, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"c1", "m1", "left in c1"}, {"c2", "m2", "left in c2"}}) {
      ASSERT_TRUE(h.run([&]() { return before.send(lark_message(chat, id, text)); }));
    }
  }
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  ASSERT_NO_FATAL_FAILURE(h.take_up());
  ASSERT_TRUE(h.wait_turns(2));
  std::multiset<std::string> texts;
  for (const auto& turn : h.service->turns()) texts.insert(turn.text);
  EXPECT_EQ(texts, (std::multiset<std::string>{"left in c1", "left in c2"}));
  // Their turns run: still in the journal.
  const std::vector<std::string> left = {"left in c1", "left in c2"};
  EXPECT_EQ(h.waiting_texts(), left);

  // Behind c1's running turn: waiting, also in the journal.
  h.push(lark_message("c1", "m3", "behind the turn"));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  const std::vector<std::string> all = {"left in c1", "left in c2", "behind the turn"};
  EXPECT_EQ(h.waiting_texts(), all);
  // Answered without a turn ("/new" gets its own reply): crossed off.
  h.push(lark_message("c9", "m5", "/new"));
  ASSERT_TRUE(wait_until([&] { return !h.log_->for_chat("c9").empty(); }));
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts() == all; })) << h.waiting_texts().size();

  for (const auto& turn : h.service->turns()) {
    if (turn.text == "left in c1") turn.events->send(finish_event());
  }
  ASSERT_TRUE(h.wait_turns(3));
  EXPECT_EQ(h.service->turns()[2].text, "behind the turn");
  // c1's first turn ended: crossed off; the other two still run.
  ASSERT_TRUE(wait_until([&] {
    return h.waiting_texts() == std::vector<std::string>{"left in c2", "behind the turn"};
  })) << h.waiting_texts().size();
  EXPECT_EQ(h.service->turns().size(), 3U);
  for (const auto& turn : h.service->turns()) turn.events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts().empty(); })) << h.waiting_texts().size();
}

// A stop under a turn that was stored and never answered: at start its
// stored message is run again once (not stored anew, the messages merged
// into it with it), its reply reaches the chat, and the chat's next waiting
// message follows it; a message whose turn was stored and answered is
// crossed off and never sent again.
TEST(BridgeIntake, AStoredTurnLeftUnansweredIsRunAgainOnceAndAnAnsweredOneIsNot) {
  using StoredTurn = IntakeJournal::StoredTurn;
  BridgeHarness h;
  ASSERT_NO_FATAL_FAILURE(start_lark_with_journal(h));
  // Each chat's session and conversation, from a first turn.
  h.push(lark_message("c1", "m0", "hello c1"));
  h.push(lark_message("c2", "m00", "hello c2"));
  ASSERT_TRUE(h.wait_turns(2));
  for (const auto& turn : h.service->turns()) turn.events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts().empty(); }));
  std::map<std::string, std::string> session_of;  // chat → session
  for (const auto& turn : h.service->turns())
    session_of[turn.text == "hello c1" ? "c1" : "c2"] = turn.session_id;

  {
    // The run before: kept, the first three handed to turns that were
    // stored ("cut a" and "cut b" merged into one), then stopped.
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(8);
    IncomingSender before(std::move(tx), h.deps.intake);
    for (const auto& [chat, id, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"c1", "m1", "cut a"}, {"c1", "m2", "cut b"}, {"c2", "m3", "answered"}, {"c1", "m4", "after"}}) {
      ASSERT_TRUE(h.run([&]() { return before.send(lark_message(chat, id, text)); }));
    }
  }
  auto kept = h.run([&]() { return h.deps.intake->waiting(); });
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 4U);
  h.run([&]() {
    return h.deps.intake->mark_sending({(*kept)[0].intake_seq, (*kept)[1].intake_seq}, session_of["c1"],
                                       "stored-cut");
  });
  h.run([&]() {
    return h.deps.intake->mark_sending({(*kept)[2].intake_seq}, session_of["c2"], "stored-answered");
  });

  // What the conversations hold of the rows marked as being sent.
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  IntakeJournal::StoredCheck stored = [&](std::string session_id,
                                          std::string key) -> boost::asio::awaitable<StoredTurn> {
    {
      std::lock_guard hold(asked_mutex);
      asked.push_back(key);
    }
    StoredTurn out;
    if (session_id == session_of["c1"] && key == "stored-cut") {
      out.state = StoredTurn::State::Unanswered;
      out.message_id = "stored-cut";
      out.text = "cut a\n\ncut b";
    } else if (session_id == session_of["c2"] && key == "stored-answered") {
      out.state = StoredTurn::State::Answered;
    }
    co_return out;
  };
  const auto delivered_before = h.log_->for_chat("c1").size();
  ASSERT_NO_FATAL_FAILURE(h.take_up(stored));
  // Each stored message is looked up once, by its key.
  EXPECT_EQ(asked, (std::vector<std::string>{"stored-cut", "stored-answered"}));

  // The cut turn runs again, once, for its stored message, its rows kept
  // until it is; the chat's next message waits behind it.
  ASSERT_TRUE(h.wait_turns(3));
  const auto again = h.service->turns()[2];
  EXPECT_EQ(again.text, "cut a\n\ncut b");
  EXPECT_EQ(again.resent, std::optional<std::string>("stored-cut"));
  EXPECT_EQ(again.session_id, session_of["c1"]);
  const std::vector<std::string> all = {"cut a", "cut b", "after"};
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  EXPECT_EQ(h.waiting_texts(), all);
  again.events->send(text_event("the answer"));
  again.events->send(finish_event());
  // Its final reply (the next turn's placeholder may follow it at once).
  const auto final_reply = [&]() -> std::optional<std::string> {
    const auto got = h.log_->for_chat("c1");
    for (std::size_t i = delivered_before; i < got.size(); ++i)
      if (got[i].message.buttons.has_value()) return delivery_text(got[i]);
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return final_reply().has_value(); }));
  EXPECT_NE(final_reply()->find("the answer"), std::string::npos);

  ASSERT_TRUE(h.wait_turns(4));
  const auto next = h.service->turns()[3];
  EXPECT_EQ(next.text, "after");
  EXPECT_EQ(next.resent, std::nullopt);
  // The cut turn ended: its rows are crossed off, the running one's are not.
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts() == std::vector<std::string>{"after"}; }))
      << h.waiting_texts().size();
  next.events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts().empty(); })) << h.waiting_texts().size();
  // Nothing for the answered one, nothing twice.
  EXPECT_EQ(h.service->turns().size(), 4U);
}

// A button answered without a turn ("New Session") is done once its action
// is: while its answer is still on the way to the chat the journal no longer
// holds it, so a stop then never runs the press again at the next start.
TEST(BridgeIntake, APressIsCrossedOffBeforeItsAnswerIsSent) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  h.log_->hold_prefix = "New session created.";
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  h.press(PluginType::Lark, "c1", "u1", "session.new");
  ASSERT_TRUE(wait_until([&] { return h.log_->held_now() == 1; }));
  EXPECT_TRUE(h.waiting_texts().empty()) << h.waiting_texts().size();
  auto sessions = h.run([&] { return h.sessions_->get_active_sessions(); });
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 1U);
  h.log_->release_held();
  ASSERT_TRUE(h.wait_deliveries("c1", 1));
  EXPECT_TRUE(delivery_text(h.log_->for_chat("c1")[0]).starts_with("New session created."));
}

// A stop under turns of every shape of message (a text, one of two
// paragraphs, a file alone, a file with a caption, a merged group): the
// rows of each were marked with the id their stored message took, and the
// next start looks each stored message up by that id, once: a turn left
// unanswered comes back once for its stored message with all its rows, an
// answered one is crossed off with all its rows.
TEST(BridgeIntake, AStartFindsEachShapeOfMessageByTheIdItsStoredMessageTook) {
  using StoredTurn = IntakeJournal::StoredTurn;
  BridgeHarness h;
  ASSERT_NO_FATAL_FAILURE(start_lark_with_journal(h));
  auto with_file = [](std::string chat, std::string id, std::string caption) {
    UnifiedIncomingMessage m = lark_message(chat, id, caption);
    m.content.content_type = MessageContentType::Image;
    UnifiedAttachment file;
    file.file_name = "a.png";
    file.local_path = "/tmp/a.png";
    m.content.attachments = std::vector<UnifiedAttachment>{file};
    return m;
  };
  // The merged group: two messages wait behind a turn of the same chat.
  h.push(lark_message("merged", "g0", "before"));
  ASSERT_TRUE(h.wait_turns(1));
  h.push(lark_message("merged", "g1", "group one"));
  h.push(lark_message("merged", "g2", "group two\n\nwith a paragraph"));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 2; }));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(h.wait_turns(2));
  h.push(lark_message("text", "t1", "plain"));
  h.push(lark_message("paragraphs", "p1", "one\n\ntwo"));
  h.push(with_file("file", "f1", ""));
  h.push(with_file("caption", "c1", "a caption"));
  ASSERT_TRUE(h.wait_turns(6));
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts().size() == 6; })) << h.waiting_texts().size();

  // What each turn's stored message took as its id; the paragraphs' turn
  // ended, the others were cut off by the stop.
  std::map<std::string, testing::ScriptedTurn> by_key;
  std::string answered_key;
  for (const auto& turn : h.service->turns()) {
    if (turn.stored_key.empty()) continue;
    if (turn.text == "one\n\ntwo") answered_key = turn.stored_key;
    by_key.emplace(turn.stored_key, turn);
  }
  ASSERT_EQ(by_key.size(), 6U);  // one id per turn
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  IntakeJournal::StoredCheck stored = [&](std::string,
                                          std::string key) -> boost::asio::awaitable<StoredTurn> {
    {
      std::lock_guard hold(asked_mutex);
      asked.push_back(key);
    }
    StoredTurn out;
    const auto it = by_key.find(key);
    if (it == by_key.end()) co_return out;
    out.state = key == answered_key ? StoredTurn::State::Answered : StoredTurn::State::Unanswered;
    out.message_id = key;
    out.text = it->second.text;
    co_return out;
  };
  // The run stops here (its turns never end): a new start reads the journal.
  auto again = h.run([&]() { return h.deps.intake->waiting(stored); });
  ASSERT_TRUE(again) << again.error().display();
  // Each stored message asked for once, the merged one's two rows included.
  EXPECT_EQ(asked.size(), 5U);
  std::map<std::string, std::size_t> rows_of;  // chat → rows it comes back with
  std::set<std::string> texts;
  for (const auto& m : *again) {
    ASSERT_TRUE(m.stored_turn.has_value()) << m.chat_id;
    EXPECT_EQ(by_key.count(m.stored_turn->message_id), 1U);
    rows_of[m.chat_id] = 1 + m.stored_turn->also.size();
    texts.insert(m.content.text);
  }
  EXPECT_EQ(rows_of,
            (std::map<std::string, std::size_t>{{"merged", 2}, {"text", 1}, {"file", 1}, {"caption", 1}}));
  // The merged group comes back once, carrying both its rows.
  EXPECT_TRUE(texts.contains("group one\n\ngroup two\n\nwith a paragraph"));
  EXPECT_FALSE(texts.contains("one\n\ntwo"));
}

// What waits while a turn runs is merged into the next turn, up to
// kMergeMaxBytes of text with the blank lines between, however many small
// messages that is: the rest wait for the turn after, in their order.
TEST(BridgeLanes, ATurnMergesUpToItsSizeHoweverManyMessagesTheRestWaitForTheNext) {
  struct Case {
    const char* what;
    std::size_t messages;
    std::size_t bytes;                        // of each message's text
    std::vector<std::size_t> parts_per_turn;  // after the first turn
  };
  const std::vector<Case> cases = {
      {"many small ones in one turn", 1000, 4, {1000}},
      {"by size", 5, 100 * 1024, {2, 2, 1}},
      {"the blank lines between count", 2, kMergeMaxBytes / 2 - 1, {1, 1}},
      {"one above the size goes alone", 2, kMergeMaxBytes + 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeHarness h;
    h.start({PluginType::Lark});
    h.authorize("u1", PluginType::Lark);
    h.push(lark_message("c1", "first", "first"));
    ASSERT_TRUE(h.wait_turns(1));
    for (std::size_t i = 0; i < c.messages; ++i) {
      std::string text(c.bytes, static_cast<char>('a' + i % 26));
      h.push(lark_message("c1", "m" + std::to_string(i), text));
    }
    ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == c.messages; }));
    std::size_t seen = 1;
    std::vector<std::size_t> parts;
    while (parts.size() < c.parts_per_turn.size()) {
      h.service->turns()[seen - 1].events->send(finish_event());
      ASSERT_TRUE(h.wait_turns(seen + 1));
      const std::string text = h.service->turns()[seen].text;
      std::size_t n = 1;
      for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
      parts.push_back(n);
      EXPECT_LE(text.size(), std::max(kMergeMaxBytes, c.bytes));
      ++seen;
    }
    EXPECT_EQ(parts, c.parts_per_turn);
    h.service->turns()[seen - 1].events->send(finish_event());
    ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->lane_count() == 0; }));
    EXPECT_EQ(h.service->turns().size(), seen);
  }
}

// Keeps Lark message "w<i>" (id "m<i>") in chat chat_of(i) for each i below
// `rows`, as a run before this one did before it was killed.
template <class ChatOf>
void keep_as_a_run_before(BridgeHarness& h, std::size_t rows, ChatOf chat_of) {
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(rows);
  IncomingSender before(std::move(tx), h.deps.intake);
  std::vector<IntakeTicket> tickets;
  for (std::size_t i = 0; i < rows; ++i)
    tickets.push_back(
        before.hand_over(lark_message(chat_of(i), "m" + std::to_string(i), "w" + std::to_string(i))));
  for (auto& ticket : tickets) ASSERT_TRUE(h.run([&]() { return ticket.kept(); }));
}

// The bridge up with user "u1" on Lark, and `cursor` bound to the rows kept
// before (a start's read of what waits).
void start_lark_bound_to_the_kept(BridgeHarness& h, IntakeJournal::WaitingCursor& cursor) {
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  auto last = h.run([&]() { return h.deps.intake->last_seq(); });
  ASSERT_TRUE(last);
  cursor.until_seq = *last;
}

boost::asio::awaitable<void> take_up_then_note(std::shared_ptr<ChannelOrchestrator> orchestrator,
                                               std::shared_ptr<IntakeJournal> intake,
                                               IntakeJournal::WaitingCursor from,
                                               std::shared_ptr<std::atomic<bool>> done) {
  co_await ChannelOrchestrator::take_up_rest(std::move(orchestrator), std::move(intake), std::move(from), {});
  done->store(true);
}

// Takes up the waiting rows from `from` on in a task of the harness; true
// in the flag once all were read.
std::shared_ptr<std::atomic<bool>> take_up_rest_in_a_task(BridgeHarness& h,
                                                          IntakeJournal::WaitingCursor from) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  h.deps.tasks->spawn(take_up_then_note(h.bridge.orchestrator, h.deps.intake, std::move(from), done),
                      "take-up");
  return done;
}

// A start over a backlog of any size reads it a page at a time: the next
// page only once the lanes have taken the messages before into turns, so
// what waits in memory stays within a few pages.
TEST(BridgeIntake, AStartReadsTheBacklogAPageAtATimeAsTheLanesTakeItIn) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  constexpr std::size_t kRows = 3 * kTakeUpBacklog;
  // The run before: kept in one chat, then killed.
  ASSERT_NO_FATAL_FAILURE(keep_as_a_run_before(h, kRows, [](std::size_t) { return std::string("c1"); }));
  IntakeJournal::WaitingCursor cursor;
  ASSERT_NO_FATAL_FAILURE(start_lark_bound_to_the_kept(h, cursor));
  // Kept after the start's bound: queued by intake, never read as waiting.
  h.push(lark_message("c2", "new", "after the start"));
  auto taking = take_up_rest_in_a_task(h, cursor);
  // The first turn takes the first message; the reader stops at the bound.
  ASSERT_TRUE(h.wait_turns(2));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->backlog() >= kTakeUpBacklog; }));
  const auto held = h.bridge.orchestrator->lanes()->backlog();
  EXPECT_LE(held, kTakeUpBacklog + kTakeUpPageRows);
  EXPECT_FALSE(taking->load());
  // Each ended turn lets the reader on; everything is taken in at last,
  // every turn within the merge bound, nothing twice.
  std::size_t ended = 0;
  std::size_t answered = 0;
  const auto all_done = [&] {
    const auto& lanes = h.bridge.orchestrator->lanes();
    return taking->load() && lanes->lane_count() == 0 && lanes->backlog() == 0;
  };
  while (!all_done()) {
    ASSERT_TRUE(h.wait_turns(ended + 1));
    const auto turn = h.service->turns()[ended];
    if (turn.text != "after the start") {
      std::size_t n = 1;
      for (std::size_t at = turn.text.find("\n\n"); at != std::string::npos;
           at = turn.text.find("\n\n", at + 2))
        ++n;
      EXPECT_LE(turn.text.size(), kMergeMaxBytes);
      answered += n;
    }
    EXPECT_LE(h.bridge.orchestrator->lanes()->backlog(), kTakeUpBacklog + kTakeUpPageRows);
    turn.events->send(finish_event());
    ++ended;
    ASSERT_TRUE(wait_until([&] { return h.service->turns().size() > ended || all_done(); }));
  }
  EXPECT_EQ(answered, kRows);
}

// The bridge ended while a lane runs a turn, a message's task is on its way
// with its answer and a start still takes the backlog up: every task ends
// with the stop, and once the bridge has let go, the last of them to end
// lets go of the lanes and the orchestrator (each task holds what it tells).
TEST(BridgeIntake, EndingTheBridgeWhileLanesAndTheTakeUpRunLeavesNothingBehind) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  constexpr std::size_t kRows = 3 * kTakeUpBacklog;
  ASSERT_NO_FATAL_FAILURE(keep_as_a_run_before(h, kRows, [](std::size_t) { return std::string("c1"); }));
  IntakeJournal::WaitingCursor cursor;
  ASSERT_NO_FATAL_FAILURE(start_lark_bound_to_the_kept(h, cursor));
  // Every send waits until released: a stranger's pairing code stays on its
  // way after its verdict.
  {
    std::lock_guard hold(h.log_->mutex);
    h.log_->hold_prefix = "";
  }
  UnifiedIncomingMessage stranger = lark_message("c9", "s1", "hello");
  stranger.user.id = "stranger";
  h.push(std::move(stranger));
  auto taking = take_up_rest_in_a_task(h, cursor);
  // The lane's first turn stays open (the agent never ends it), the take-up
  // waits for the backlog to shrink.
  ASSERT_TRUE(h.wait_turns(1));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->backlog() >= kTakeUpBacklog; }));
  ASSERT_TRUE(wait_until([&] { return !h.log_->for_chat("c9").empty(); }));
  EXPECT_EQ(h.bridge.orchestrator->lanes()->lane_count(), 1U);

  std::weak_ptr<ChannelOrchestrator> orchestrator = h.bridge.orchestrator;
  std::weak_ptr<ChatLaneManager> lanes = h.bridge.orchestrator->lanes();
  h.bridge = {};
  ASSERT_FALSE(lanes.expired());
  auto left = h.run([&]() { return h.deps.tasks->shutdown(std::chrono::seconds(60)); });
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(taking->load());
  EXPECT_TRUE(orchestrator.expired());
  EXPECT_TRUE(lanes.expired());
}

// A start takes each chat's waiting rows together, however the chats'
// rows were interleaved when they were kept: a chat's rows of the first
// page go in one turn and the rest of them in one more at most (each
// message once, in its order), not a turn for each few that came in time.
TEST(BridgeIntake, AStartTakesEachChatsWaitingRowsIntoATurnTogether) {
  BridgeHarness h;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  constexpr std::size_t kChats = 12;
  constexpr std::size_t kPerChat = 25;
  constexpr std::uint32_t kFirstPage = 2 * kChats;
  const auto chat_of = [](std::size_t i) { return "c" + std::to_string(i % kChats); };
  // The run before: kept interleaved over the chats, then killed.
  ASSERT_NO_FATAL_FAILURE(keep_as_a_run_before(h, kChats * kPerChat, chat_of));
  // As a start reads it: a first page, then the rest.
  IntakeJournal::WaitingCursor cursor;
  ASSERT_NO_FATAL_FAILURE(start_lark_bound_to_the_kept(h, cursor));
  auto first = h.run([&]() { return h.deps.intake->waiting_page(cursor, kFirstPage); });
  ASSERT_TRUE(first) << first.error().display();
  h.bridge.orchestrator->take_up(std::move(first->messages));
  auto taking = take_up_rest_in_a_task(h, first->next);

  const auto all_done = [&] { return taking->load() && h.bridge.orchestrator->lanes()->lane_count() == 0; };
  std::map<std::string, std::vector<std::string>> turns_of;  // chat: its turns' texts
  for (std::size_t ended = 0; !all_done(); ++ended) {
    ASSERT_TRUE(h.wait_turns(ended + 1));
    const auto turn = h.service->turns()[ended];
    turns_of[chat_of(std::stoul(turn.text.substr(1)))].push_back(turn.text);
    turn.events->send(finish_event());
    ASSERT_TRUE(wait_until([&] { return h.service->turns().size() > ended + 1 || all_done(); }));
  }
  for (std::size_t c = 0; c < kChats; ++c) {
    const std::string chat = chat_of(c);
    std::string said;
    for (std::size_t i = c; i < kChats * kPerChat; i += kChats)
      said += (i == c ? "" : "\n\n") + std::string("w") + std::to_string(i);
    std::string carried;
    for (const auto& text : turns_of[chat]) carried += (carried.empty() ? "" : "\n\n") + text;
    EXPECT_EQ(carried, said) << chat;
    EXPECT_LE(turns_of[chat].size(), 2U) << chat;
  }
  EXPECT_TRUE(wait_until([&] { return h.waiting_texts().empty(); }));
}

// A Weixin or WeCom message that cannot be kept (their platforms do not
// deliver it again) is held, and its chat is told once, through the plugin
// that took it in, in plain words; a Slack one is not told (Slack delivers
// it again). Once the store works, both are kept and queued.
TEST(BridgeIntake, AChatWhosePlatformDoesNotDeliverAgainIsToldOnceItsMessageWaits) {
  BridgeHarness h;
  channel::testing::LockedStore store(h.io_.get_executor());
  store.lock.reset();  // taken again once the plugins are enabled
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(16);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(16);
  common::DataKey key{};
  key.fill(7);
  auto manager = std::make_shared<ChannelManager>(
      h.io_.get_executor(), store.db.repo(), std::make_shared<channel::testing::RecordingBus>(), key,
      IncomingSender(std::move(tx), store.journal), std::move(ctx));
  std::map<PluginType, testing::RecordingPlugin*> plugins;
  for (const auto type : {PluginType::Weixin, PluginType::Slack}) {
    auto enabled = h.run([&]() -> boost::asio::awaitable<ChannelResult<void>> {
      auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
      PluginFactory factory = [&](PluginType t) {
        auto plugin = std::make_unique<testing::RecordingPlugin>(t, h.log_);
        plugins[t] = plugin.get();
        return plugin;
      };
      co_return co_await manager->enable_plugin(std::string(to_string(type)), std::move(config),
                                                std::move(factory));
    });
    ASSERT_TRUE(enabled) << enabled.error().display();
  }
  store.lock.emplace(store.db.file());
  UnifiedIncomingMessage weixin = lark_message("wx-chat", "w1", "held");
  weixin.platform = PluginType::Weixin;
  UnifiedIncomingMessage again = lark_message("wx-chat", "w2", "held too");
  again.platform = PluginType::Weixin;
  UnifiedIncomingMessage slack = lark_message("C1", "s1", "redelivered");
  slack.platform = PluginType::Slack;
  std::vector<IntakeTicket> tickets;
  tickets.push_back(plugins[PluginType::Weixin]->callbacks_->message_tx.hand_over(std::move(weixin)));
  tickets.push_back(plugins[PluginType::Weixin]->callbacks_->message_tx.hand_over(std::move(again)));
  tickets.push_back(plugins[PluginType::Slack]->callbacks_->message_tx.hand_over(std::move(slack)));
  ASSERT_TRUE(store.failed_twice());
  ASSERT_TRUE(h.wait_deliveries("wx-chat", 1));
  const auto told = h.log_->for_chat("wx-chat");
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(delivery_text(told[0]), unkept_notice("the database is busy"));
  EXPECT_TRUE(h.log_->for_chat("C1").empty());

  store.unlock();
  for (auto& ticket : tickets) EXPECT_TRUE(h.run([&]() { return ticket.kept(); }));
  std::vector<std::string> queued;
  while (auto m = rx.try_recv()) queued.push_back(m->id);
  EXPECT_EQ(queued, (std::vector<std::string>{"w1", "w2", "s1"}));
  EXPECT_EQ(h.log_->for_chat("wx-chat").size(), 1U);
  h.run([&]() -> boost::asio::awaitable<int> {
    co_await manager->stop_all();
    co_await store.journal->stop();
    co_return 0;
  });
}

// A kept message whose turn the store failed under (a full disk under the
// send, or the rollback of a shared commit whose other write ran out of
// room, as the database's code or as the text the conversation service
// passes on) is not dropped nor answered with a failure: it waits in its
// lane with its journal row, goes again after a back-off together with what
// came meanwhile, and is crossed off once that turn has ended.
class StoreFailedUnderTheSend : public ::testing::TestWithParam<std::pair<const char*, ChannelError>> {};

TEST_P(StoreFailedUnderTheSend, TheMessageIsSentAgainByTheRunningServer) {
  BridgeHarness h;
  auto clock = std::make_shared<common::testing::GateClock>();
  h.deps.retry_clock = clock;
  h.deps.intake = std::make_shared<IntakeJournal>(h.db_.repo(), h.io_.get_executor());
  h.service->fail_with = GetParam().second;
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  h.push(lark_message("c1", "m1", "first"));
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  h.push(lark_message("c1", "m2", "second"));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 2; }));
  EXPECT_TRUE(h.service->turns().empty());
  EXPECT_TRUE(h.log_->for_chat("c1").empty());
  EXPECT_EQ(h.waiting_texts(), (std::vector<std::string>{"first", "second"}));

  h.service->fail_with.reset();
  clock->open();
  ASSERT_TRUE(h.wait_turns(1));
  EXPECT_EQ(h.service->turns()[0].text, "first\n\nsecond");
  EXPECT_EQ(h.waiting_texts(), (std::vector<std::string>{"first", "second"}));
  h.service->turns()[0].events->send(finish_event());
  ASSERT_TRUE(wait_until([&] { return h.waiting_texts().empty(); })) << h.waiting_texts().size();
  EXPECT_EQ(h.service->turns().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StoreFailedUnderTheSend,
    ::testing::Values(
        std::pair<const char*, ChannelError>{"full_disk",
                                             db::DbError(db::SqlError{13, 13, "database or disk is full"})},
        std::pair<const char*, ChannelError>{"shared_commit_rolled_back",
                                             db::DbError::rolled_back_by_another()},
        std::pair<const char*, ChannelError>{
            "shared_commit_rolled_back_through_the_conversation",
            channel_send_failed(conversation::ConversationError(db::DbError::rolled_back_by_another()))},
        std::pair<const char*, ChannelError>{"wal_index_held_through_the_conversation",
                                             channel_send_failed(conversation::ConversationError(
                                                 db::DbError(db::SqlError{15, 15, "locking protocol"})))}),
    [](const auto& info) { return std::string(info.param.first); });

// A turn whose conversation the store could not bind to the chat's session
// (a full disk, a write lock held past the busy timeout) binds it once the
// store works, before the chat's next message looks its conversation up:
// the chat goes on in that conversation, never starting one of its own.
TEST(BridgeIntake, AConversationTheStoreCouldNotBindIsBoundBeforeTheNextTurn) {
  BridgeHarness h(channel::testing::LockedStore::pool());
  auto clock = std::make_shared<common::testing::GateClock>();
  h.deps.retry_clock = clock;
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  std::optional<channel::testing::HeldWriteLock> lock;
  h.service->before_answer = [&] { lock.emplace(h.db_.file()); };
  h.push(lark_message("c1", "m1", "first"));
  ASSERT_TRUE(h.wait_turns(1));
  const std::string conversation = h.service->turns()[0].conversation_id;
  h.service->turns()[0].events->send(text_event("answer one"));
  h.service->turns()[0].events->send(finish_event());
  // Answered; the bind waits to be tried again, the chat's next message
  // behind it.
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  lock.reset();
  const auto session_now = [&] {
    return h.run([&]() { return h.sessions_->get_session_by_id(h.service->turns()[0].session_id); });
  };
  auto unbound = session_now();
  ASSERT_TRUE(unbound && *unbound) << (unbound ? "no session" : unbound.error().display());
  EXPECT_EQ((*unbound)->conversation_id, std::nullopt);
  h.push(lark_message("c1", "m2", "second"));
  ASSERT_TRUE(wait_until([&] { return h.bridge.orchestrator->lanes()->queued_jobs() == 1; }));
  EXPECT_EQ(h.service->turns().size(), 1U);

  clock->open();
  ASSERT_TRUE(h.wait_turns(2));
  auto bound = session_now();
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->conversation_id, std::optional(conversation));
  EXPECT_EQ(h.service->turns()[1].conversation_id, conversation);
  EXPECT_EQ(h.service->turns()[1].text, "second");
  for (const auto& delivery : h.log_->for_chat("c1"))
    EXPECT_EQ(delivery_text(delivery).find("❌"), std::string::npos) << delivery_text(delivery);
}

// A turn whose reply reached the chat while the store failed under its end
// (its rows could not be crossed off) is never run again: the running server
// crosses its rows off once the store works, and a stop that comes first
// makes one last try, so the next start finds nothing of it waiting.
TEST(BridgeIntake, ATurnAnsweredWhileTheStoreFailedIsNotRunAgainAtTheNextStart) {
  BridgeHarness h;
  channel::testing::ChannelDb store({}, channel::testing::LockedStore::pool());
  auto clock = std::make_shared<common::testing::GateClock>();
  h.deps.intake = std::make_shared<IntakeJournal>(store.repo(), h.io_.get_executor(),
                                                  std::function<std::int64_t()>{}, clock);
  h.start({PluginType::Lark});
  h.authorize("u1", PluginType::Lark);
  const auto answer = [&](std::size_t turn, const std::string& text) {
    const auto before = h.log_->for_chat("c1").size();
    h.service->turns()[turn].events->send(text_event(text));
    h.service->turns()[turn].events->send(finish_event());
    return wait_until([&] {
      const auto got = h.log_->for_chat("c1");
      for (std::size_t i = before; i < got.size(); ++i)
        if (got[i].message.buttons.has_value() && delivery_text(got[i]).find(text) != std::string::npos)
          return true;
      return false;
    });
  };
  const auto next_start_finds_nothing = [&] {
    IntakeJournal::StoredCheck stored = [](std::string,
                                           std::string) -> boost::asio::awaitable<IntakeJournal::StoredTurn> {
      IntakeJournal::StoredTurn unanswered;  // as a conversation whose end record is missing tells it
      unanswered.state = IntakeJournal::StoredTurn::State::Unanswered;
      co_return unanswered;
    };
    auto next = std::make_shared<IntakeJournal>(store.repo(), h.io_.get_executor());
    auto waiting = h.run([&]() { return next->waiting(stored); });
    h.run([&]() { return next->stop(); });
    return waiting && waiting->empty();
  };

  // Crossed off by the running server once the store works.
  h.push(lark_message("c1", "m1", "first"));
  ASSERT_TRUE(h.wait_turns(1));
  std::optional<channel::testing::HeldWriteLock> lock;
  lock.emplace(store.file());
  ASSERT_TRUE(answer(0, "answer one"));
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(h.deps.intake->uncrossed(), 1U);
  lock.reset();
  clock->open();
  ASSERT_TRUE(wait_until([&] { return h.deps.intake->uncrossed() == 0; }));
  EXPECT_TRUE(next_start_finds_nothing());

  // Crossed off by the stop, the store working again before the retry.
  h.push(lark_message("c1", "m2", "second"));
  ASSERT_TRUE(h.wait_turns(2));
  lock.emplace(store.file());
  ASSERT_TRUE(answer(1, "answer two"));
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(h.deps.intake->uncrossed(), 1U);
  lock.reset();
  h.run([&]() { return h.deps.intake->stop(); });
  EXPECT_TRUE(next_start_finds_nothing());
  EXPECT_EQ(h.service->turns().size(), 2U);
}

}  // namespace
}  // namespace mirbex::channel::bridge
