// The chat bridge on the server's own services: a chat message from a
// paired user becomes a turn of the built-in engine (against the loopback
// stand-in model service), whose reply reaches the chat as placeholder,
// edits and a final edit with buttons; "/new" starts a fresh session, whose
// next message gets a conversation of its own. A switch to an agent type
// that new conversations refuse changes nothing; after a restart on the same
// database file the paired user's next message continues the conversation.

#include "channel_bridge_road.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace channel_bridge_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
using app::testing::channel_road::BridgeRoad;
using app::testing::channel_road::RoadItem;

TEST(ChannelBridgeRoad, AChatMessageBecomesAnEngineTurnAndNewStartsAFreshConversation) {
  BridgeRoad road{"mirbex-channel-road"};
  engine_agent::testing::StandInLlm llm;
  auto add_provider = [&](BridgeRoad& r, std::vector<std::pair<std::string, std::string>>& prefs) {
    db::CreateProviderParams params;
    params.platform = "anthropic";
    params.name = "stand-in";
    params.base_url = llm.base_url();
    params.api_key_encrypted = *common::encrypt_string("stand-in-key", r.services->data_key());
    params.models = R"(["stand-in-model"])";
    auto provider =
        r.rt.block_on(db::SqliteProviderRepository(*r.db, r.services->data_key()).create(std::move(params)));
    ASSERT_TRUE(provider.has_value());
    prefs.emplace_back("assistant.telegram.defaultModel",
                       R"({"id":")" + provider->id + R"(","use_model":"stand-in-model"})");
  };
  ASSERT_NO_FATAL_FAILURE(
      road.start({{"assistant.telegram.agent", R"({"agent_type":"mirbex"})"}}, add_provider));
  auto& rt = road.rt;
  const auto& services = road.services;
  const auto& log = road.log;
  const auto& sessions = road.sessions;

  // An unknown user gets a code; once approved, a message is a turn.
  ASSERT_NO_FATAL_FAILURE(road.pair());

  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  ASSERT_TRUE(road.say("say hello"));
  auto final_edit = [&](std::size_t from) {
    const auto item = road.final_edit(from);
    return item ? item->message.text.value_or("") : std::string();
  };
  ASSERT_TRUE(common::testing::wait_until([&] { return !final_edit(1).empty(); }, 60s))
      << log->snapshot().size();
  EXPECT_EQ(final_edit(1), "hello from the <b>engine</b>");
  EXPECT_EQ(log->snapshot()[1].message.text, "⏳ Thinking...");
  const auto first_session = rt.block_on(sessions->get_active_sessions());
  ASSERT_TRUE(first_session.has_value());
  ASSERT_EQ(first_session->size(), 1U);
  ASSERT_TRUE((*first_session)[0].conversation_id);
  const std::string first_conversation = *(*first_session)[0].conversation_id;

  // "/new", then a message: a conversation of its own.
  const auto before_new = log->snapshot().size();
  ASSERT_TRUE(road.say("/new"));
  ASSERT_TRUE(common::testing::wait_until([&] { return log->snapshot().size() > before_new; }, 60s));
  EXPECT_TRUE(log->snapshot()[before_new].message.text.value_or("").starts_with(
      "New session created.\nAgent: mirbex"));
  engine_agent::testing::ScriptedReply second;
  second.text = {"again"};
  llm.push(second);
  const auto before_second = log->snapshot().size();
  ASSERT_TRUE(road.say("and again"));
  ASSERT_TRUE(common::testing::wait_until([&] { return !final_edit(before_second).empty(); }, 60s));
  EXPECT_EQ(final_edit(before_second), "again");
  const auto now_sessions = rt.block_on(sessions->get_active_sessions());
  ASSERT_TRUE(now_sessions.has_value());
  ASSERT_EQ(now_sessions->size(), 1U);
  ASSERT_TRUE((*now_sessions)[0].conversation_id);
  EXPECT_NE(*(*now_sessions)[0].conversation_id, first_conversation);

  // A desktop turn holds the chat's conversation: the chat's next message
  // waits in its lane, untold of any error, and reaches the agent once the
  // desktop turn has ended.
  std::promise<void> desktop_done;
  engine_agent::testing::ScriptedReply held;
  held.text = {"from the desktop's turn"};
  held.release = desktop_done.get_future().share();
  llm.push(held);
  engine_agent::testing::ScriptedReply after_desktop;
  after_desktop.text = {"here I am"};
  llm.push(after_desktop);
  auto system_user = rt.block_on(services->user_repo()->get_system_user());
  ASSERT_TRUE(system_user.has_value() && system_user->has_value());
  api_types::conversation::SendMessageRequest desktop;
  desktop.content = "from the desktop";
  const std::string chat_conversation = *(*now_sessions)[0].conversation_id;
  // The chat's last turn lets go of the conversation before the desktop's
  // send can take it.
  rt.block_on(
      services->conversation_service()->runtime_state()->wait_released(chat_conversation, std::nullopt));
  auto claimed = rt.block_on(services->conversation_service()->send_message(
      (*system_user)->id, chat_conversation, desktop, services->task_manager()));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  const auto before_busy = log->snapshot().size();
  ASSERT_TRUE(road.say("are you there?"));
  // Refused as held, the message is back in its lane.
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return road.bridge->orchestrator->lanes()->queued_jobs() == 1; }, 60s));
  EXPECT_EQ(log->snapshot().size(), before_busy);
  desktop_done.set_value();
  ASSERT_TRUE(common::testing::wait_until([&] { return !final_edit(before_busy).empty(); }, 60s))
      << log->snapshot().size();
  EXPECT_EQ(final_edit(before_busy), "here I am");
  for (const auto& item : log->snapshot())
    EXPECT_FALSE(item.message.text.value_or("").starts_with("❌")) << *item.message.text;
  EXPECT_TRUE(road.stored(chat_conversation, "are you there?"));

  road.stop();
}

// A provider row for the stand-in and the chat's model settings naming it.
void add_stand_in_provider(BridgeRoad& road, const engine_agent::testing::StandInLlm& llm,
                           std::vector<std::pair<std::string, std::string>>& prefs,
                           const std::string& platform = "telegram") {
  db::CreateProviderParams params;
  params.platform = "anthropic";
  params.name = "stand-in";
  params.base_url = llm.base_url();
  params.api_key_encrypted = *common::encrypt_string("stand-in-key", road.services->data_key());
  params.models = R"(["stand-in-model"])";
  params.capabilities = "[]";  // as the providers route stores it
  auto provider = road.rt.block_on(
      db::SqliteProviderRepository(*road.db, road.services->data_key()).create(std::move(params)));
  ASSERT_TRUE(provider.has_value());
  prefs.emplace_back("assistant." + platform + ".defaultModel",
                     R"({"id":")" + provider->id + R"(","use_model":"stand-in-model"})");
}

// The road started with the engine on the stand-in as the chat's agent and
// model, and the test's chat user paired.
void start_paired_on_the_engine(BridgeRoad& road, const engine_agent::testing::StandInLlm& llm) {
  auto add_provider = [&](BridgeRoad& r, std::vector<std::pair<std::string, std::string>>& prefs) {
    add_stand_in_provider(r, llm, prefs);
  };
  ASSERT_NO_FATAL_FAILURE(
      road.start({{"assistant.telegram.agent", R"({"agent_type":"mirbex"})"}}, add_provider));
  ASSERT_NO_FATAL_FAILURE(road.pair());
}

TEST(ChannelBridgeRoad, ARefusedAgentChangesNothingAndARestartContinuesTheConversation) {
  BridgeRoad road{"mirbex-channel-road-restart"};
  engine_agent::testing::StandInLlm llm;
  ASSERT_NO_FATAL_FAILURE(start_paired_on_the_engine(road, llm));

  engine_agent::testing::ScriptedReply first;
  first.text = {"first ", "answer"};
  llm.push(first);
  const auto before_first = road.log->size();
  ASSERT_TRUE(road.say("before the restart"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_first).has_value(); }, 60s));
  EXPECT_EQ(road.final_edit(before_first)->message.text, "first answer");
  const std::string conversation = road.active_conversation();
  ASSERT_FALSE(conversation.empty());
  const auto session = road.rt.block_on(road.sessions->get_active_sessions());
  ASSERT_TRUE(session.has_value() && session->size() == 1);

  // A type that new conversations refuse: the refusal, the session as it was.
  const auto before_select = road.log->size();
  ASSERT_TRUE(road.press("agent.select", std::map<std::string, std::string>{{"agentType", "gemini"}}));
  EXPECT_EQ(road.answer_after(before_select),
            "This agent type is no longer supported for new conversations.");
  const auto unchanged = road.rt.block_on(road.sessions->get_active_sessions());
  ASSERT_TRUE(unchanged.has_value() && unchanged->size() == 1);
  EXPECT_EQ((*unchanged)[0].id, (*session)[0].id);
  EXPECT_EQ((*unchanged)[0].agent_type, "mirbex");
  EXPECT_EQ((*unchanged)[0].conversation_id, conversation);

  // The restart: the user is still paired, and the next message is a turn
  // of the same conversation, the earlier messages still stored and sent
  // to the model with the new one.
  ASSERT_NO_FATAL_FAILURE(road.restart());
  const auto authorized = road.rt.block_on(road.pairing->is_user_authorized("tg-user", "telegram"));
  ASSERT_TRUE(authorized.has_value());
  EXPECT_TRUE(authorized->has_value());
  engine_agent::testing::ScriptedReply second;
  second.text = {"second answer"};
  llm.push(second);
  const auto before_second = road.log->size();
  ASSERT_TRUE(road.say("after the restart"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_second).has_value(); }, 60s))
      << road.answer_after(before_second);
  EXPECT_EQ(road.final_edit(before_second)->message.text, "second answer");
  EXPECT_EQ(road.log->snapshot()[before_second].message.text, "⏳ Thinking...");
  EXPECT_EQ(road.active_conversation(), conversation);
  EXPECT_TRUE(road.stored(conversation, "before the restart"));
  EXPECT_TRUE(road.stored(conversation, "first answer"));
  EXPECT_TRUE(road.stored(conversation, "after the restart"));
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  const auto last = requests.back().body.dump();
  EXPECT_NE(last.find("before the restart"), std::string::npos) << last;
  EXPECT_NE(last.find("after the restart"), std::string::npos) << last;
  road.stop();
}

TEST(ChannelBridgeRoad, AChatWithNoModelChosenUsesTheDesktopsDefaultAndWithoutAProviderIsToldSo) {
  BridgeRoad road{"mirbex-channel-road-default-model"};
  engine_agent::testing::StandInLlm llm;
  ASSERT_NO_FATAL_FAILURE(road.start({{"assistant.telegram.agent", R"({"agent_type":"mirbex"})"}}));
  ASSERT_NO_FATAL_FAILURE(road.pair());

  // No provider at all: one line saying what the desktop must do.
  const auto before_none = road.log->size();
  ASSERT_TRUE(road.say("hello"));
  EXPECT_EQ(road.answer_after(before_none),
            channel::bridge::relay_error_line("Message send failed: " +
                                              std::string(channel::bridge::kNoProviderText)));

  // A provider, but still no model chosen for the chat: the desktop's
  // default (the provider's first model).
  std::vector<std::pair<std::string, std::string>> unused;
  ASSERT_NO_FATAL_FAILURE(add_stand_in_provider(road, llm, unused));
  engine_agent::testing::ScriptedReply reply;
  reply.text = {"defaults ", "work"};
  llm.push(reply);
  const auto before = road.log->size();
  ASSERT_TRUE(road.say("hello again"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before).has_value(); }, 60s))
      << road.answer_after(before);
  EXPECT_EQ(road.final_edit(before)->message.text, "defaults work");
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body.value("model", ""), "stand-in-model");
  road.stop();
}

TEST(ChannelBridgeRoad, AReplyARestartInterruptedIsMarkedOnceInTheChat) {
  BridgeRoad road{"mirbex-channel-road-interrupted"};
  engine_agent::testing::StandInLlm llm;
  ASSERT_NO_FATAL_FAILURE(start_paired_on_the_engine(road, llm));

  // A reply that streams half its text, then the server goes mid-reply.
  engine_agent::testing::ScriptedReply held;
  held.text = {"half an answer"};
  held.hold_open = true;
  llm.push(held);
  const auto before = road.log->size();
  ASSERT_TRUE(road.say("tell me everything"));
  auto streamed = [&] {
    for (const auto& item : road.log->snapshot())
      if (item.edit && item.message.text.value_or("").find("half an answer") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(common::testing::wait_until(streamed, 60s)) << road.log->size();
  const std::string placeholder = road.log->snapshot()[before].message_id;
  EXPECT_EQ(road.log->snapshot()[before].message.text, "⏳ Thinking...");
  ASSERT_EQ(road.open_replies->now().size(), 1U);

  // Back: the half reply is edited once to say it was interrupted, with the
  // buttons; a further restart edits nothing more.
  ASSERT_NO_FATAL_FAILURE(road.restart());
  auto marked = [&] {
    std::vector<RoadItem> out;
    for (const auto& item : road.log->snapshot()) {
      if (item.edit && item.message_id == placeholder &&
          item.message.text.value_or("").ends_with(channel::bridge::kInterruptedText))
        out.push_back(item);
    }
    return out;
  };
  // The start hands it to the outbox, which sends it.
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return marked().size() == 1U && road.open_replies->now().empty(); }, 60s))
      << marked().size();
  EXPECT_TRUE(marked()[0].message.buttons.has_value());
  ASSERT_NO_FATAL_FAILURE(road.restart());
  // Judged once what the start found left is over (it would have sent the
  // mark again by then).
  ASSERT_TRUE(common::testing::wait_until([&] { return road.open_replies->drained(); }, 60s));
  EXPECT_EQ(marked().size(), 1U);

  // A reply that ends is not left open.
  engine_agent::testing::ScriptedReply whole;
  whole.text = {"all of it"};
  llm.push(whole);
  const auto before_whole = road.log->size();
  ASSERT_TRUE(road.say("and now?"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_whole).has_value(); }, 60s));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.open_replies->now().empty(); }, 60s));
  road.stop();
}

// The user texts stored in the conversations of the chat's sessions, each
// merged turn split back into the messages it joined.
std::map<std::string, int> stored_user_texts(BridgeRoad& road) {
  std::map<std::string, int> out;
  const auto sessions = road.rt.block_on(road.sessions->get_active_sessions());
  if (!sessions) return out;
  for (const auto& session : *sessions) {
    if (!session.conversation_id) continue;
    for (std::uint32_t page = 1;; ++page) {
      auto rows = road.rt.block_on(road.services->conversation_service()->conversation_repo()->get_messages(
          *session.conversation_id, page, db::kMaxMessagePageSize, false));
      if (!rows || rows->items.empty()) break;
      for (const auto& row : rows->items) {
        if (row.position != common::MessagePosition::Right) continue;
        const auto content = common::json::parse(row.content);
        if (!content || !content->is_object() || !content->contains("content")) continue;
        const std::string text = (*content)["content"].get<std::string>();
        for (std::size_t at = 0; at <= text.size();) {
          const auto end = std::min(text.find("\n\n", at), text.size());
          ++out[text.substr(at, end - at)];
          at = end + 2;
        }
      }
    }
  }
  return out;
}

class ChannelBridgeBurst : public ::testing::TestWithParam<channel::PluginType> {};

// A burst from three senders in one chat while its turns run: every
// message reaches the agent exactly once, none is answered with an error,
// and every turn's reply ends with its buttons.
TEST_P(ChannelBridgeBurst, EveryMessageOfABurstReachesTheAgentOnce) {
  const channel::PluginType platform = GetParam();
  const std::string name(channel::to_string(platform));
  BridgeRoad road{"mirbex-channel-burst", platform};
  engine_agent::testing::StandInLlm llm;
  llm.set_recording(false);
  llm.set_fallback(engine_agent::testing::ScriptedReply::text_reply("ok"));
  auto add_provider = [&](BridgeRoad& r, std::vector<std::pair<std::string, std::string>>& prefs) {
    add_stand_in_provider(r, llm, prefs, name);
  };
  ASSERT_NO_FATAL_FAILURE(
      road.start({{"assistant." + name + ".agent", R"({"agent_type":"mirbex"})"}}, add_provider));
  const std::vector<std::string> senders{"u-a", "u-b", "u-c"};
  for (const auto& sender : senders) ASSERT_NO_FATAL_FAILURE(road.pair(sender));
  const auto from = road.log->size();

  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(
        road.say(fmt::format("burst-{:03}", i), senders[static_cast<std::size_t>(i) % senders.size()]));
  std::map<std::string, int> stored;
  auto all_in = [&] {
    stored = stored_user_texts(road);
    int n = 0;
    for (int i = 0; i < kBurst; ++i) n += stored.contains(fmt::format("burst-{:03}", i)) ? 1 : 0;
    return n == kBurst && road.bridge->orchestrator->lanes()->lane_count() == 0;
  };
  ASSERT_TRUE(common::testing::wait_until(all_in, 120s)) << stored.size();
  int turns = 0;
  for (const auto& [text, count] : stored) {
    if (!text.starts_with("burst-")) continue;
    EXPECT_EQ(count, 1) << text;
  }
  const auto items = road.log->snapshot();
  int finals = 0;
  for (std::size_t i = from; i < items.size(); ++i) {
    const auto text = items[i].message.text.value_or("");
    EXPECT_FALSE(text.starts_with("❌")) << text;
    if (items[i].message.buttons) ++finals;
    if (!items[i].edit && text == "⏳ Thinking...") ++turns;
  }
  // Every turn's reply ends with its buttons (Weixin sends it whole).
  if (platform != channel::PluginType::Weixin) {
    EXPECT_EQ(finals, turns);
  } else {
    EXPECT_GE(finals, 1);
  }
  road.stop();
}

INSTANTIATE_TEST_SUITE_P(EveryPlatform, ChannelBridgeBurst,
                         ::testing::Values(channel::PluginType::Telegram, channel::PluginType::Lark,
                                           channel::PluginType::Dingtalk, channel::PluginType::Weixin,
                                           channel::PluginType::Slack, channel::PluginType::Discord,
                                           channel::PluginType::Wecom),
                         [](const ::testing::TestParamInfo<channel::PluginType>& info) {
                           return std::string(channel::to_string(info.param));
                         });

}  // namespace channel_bridge_road_tests
