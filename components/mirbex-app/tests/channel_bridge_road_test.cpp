// The chat bridge on the server's own services: a chat message from a
// paired user becomes a turn of the built-in engine (against the loopback
// stand-in model service), whose reply reaches the chat as placeholder,
// edits and a final edit with buttons; "/new" starts a fresh session, whose
// next message gets a conversation of its own.

#include "channel_bridge_road.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace channel_bridge_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
using app::testing::channel_road::BridgeRoad;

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
  ASSERT_TRUE(road.say("are you there?"));
  ASSERT_TRUE(common::testing::wait_until([&] { return log->snapshot().size() > before_busy; }, 60s));
  const auto busy_line = log->snapshot()[before_busy].message.text.value_or("");
  EXPECT_TRUE(busy_line.starts_with("❌ Message send failed: ")) << busy_line;
  EXPECT_NE(busy_line.find("busy"), std::string::npos) << busy_line;

  road.stop();
}

}  // namespace channel_bridge_road_tests
