// The chat bridge with a real ACP agent CLI behind the chat: the built-in
// Qwen entry of the catalogue, found on the search path as a user who
// installed Qwen Code has it (the CLI of scripts/install_acp_agents.sh with
// the Node.js 24 of the build tree), pointed at the loopback stand-in for
// its model service through its own environment variables. A paired chat
// user's message becomes a turn of the CLI whose reply reaches the chat as
// the placeholder, its edits and a final edit with buttons; a second message
// is a second turn of the same conversation; "/new" starts a fresh session
// whose next message is a turn of a conversation of its own. The chat also
// switches between the built-in engine and the CLI with the bot's own
// buttons, and after a restart on the same database file its next message
// continues its conversation with the CLI. Run inside a network namespace
// that has only the loopback; skipped with a reason when the CLI, Node.js or
// the namespace is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "channel_bridge_road.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace channel_bridge_acp_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::testing::channel_road::BridgeRoad;
using app::testing::channel_road::RoadItem;

const fs::path kQwen = ai_agent::testing::kRealAgentsDir / "qwen-code" / "node_modules" / ".bin" / "qwen";

// How many times a message whose agent did not start in time is said again.
constexpr int kSaysAgain = 4;

// Says `text` and waits for its reply's final edit: the size of the road's
// log before the message the reply answers, or nothing. The server gives the
// CLI's initialize answer a fixed 30 s; its start is some 2 s of CPU, but on
// two CPUs shared with other heavy tests and busy loops it missed the limit
// about one start in three, and the chat was told that the message could
// not be sent ("❌ Message send failed: ..."): such a message is said again,
// as its user would, a few times.
std::optional<std::size_t> say_until_answered(BridgeRoad& road, const std::string& text) {
  for (int again = 0; again <= kSaysAgain; ++again) {
    const auto before = road.log->size();
    if (!road.say(text)) return std::nullopt;
    bool timed_out = false;
    const bool ended = common::testing::wait_until(
        [&] {
          if (road.final_edit(before)) return true;
          const auto items = road.log->snapshot();
          for (std::size_t i = before; i < items.size(); ++i) {
            if (!items[i].edit && items[i].message.text.value_or("").starts_with("❌ Message send failed"))
              timed_out = true;
          }
          return timed_out;
        },
        180s);
    if (!ended) return std::nullopt;
    if (!timed_out) return before;
  }
  return std::nullopt;
}

// One reply as the chat saw it: the placeholder sent after item `from`, the
// edits of that message and the final one.
struct ChatReply {
  std::string placeholder_id;
  std::size_t edits = 0;
  std::string final_text;
};

ChatReply reply_after(BridgeRoad& road, std::size_t from) {
  ChatReply reply;
  const auto final_edit = road.final_edit(from);
  if (!final_edit) return reply;
  reply.final_text = final_edit->message.text.value_or("");
  const auto items = road.log->snapshot();
  for (std::size_t i = from; i < items.size(); ++i) {
    const RoadItem& item = items[i];
    if (!item.edit && reply.placeholder_id.empty() && item.message.text == "⏳ Thinking...")
      reply.placeholder_id = item.message_id;
    if (item.edit && item.message_id == reply.placeholder_id) ++reply.edits;
  }
  EXPECT_EQ(final_edit->message_id, reply.placeholder_id) << "the final edit is of the placeholder";
  return reply;
}

TEST(ChannelBridgeAcpRoad, AChatMessageBecomesATurnOfTheQwenCliAndNewStartsAFreshConversation) {
  if (!common::testing::in_private_network()) {
    if (const auto why = ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(ai_agent::testing::rerun_this_test_in_private_network(), 0) << "the run in the private network";
    return;
  }
  BridgeRoad road{"mirbex-channel-acp-road"};
  ai_agent::testing::StandinLlm llm{(road.dir.path / "unused").string()};

  // "qwen" and the "node" its script asks for, first on the search path;
  // the CLI's state in a home folder of the test, its model service the
  // stand-in. Set before the services start: the catalogue finds the
  // command when it is loaded, and agents take the server's environment.
  const fs::path bin = road.dir.path / "bin";
  const fs::path home = road.dir.path / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  fs::create_symlink(fs::canonical(kQwen), bin / "qwen");
  fs::create_symlink(ai_agent::testing::kRealAgentNode, bin / "node");
  common::testing::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.set("HOME", home.string());
  env.set("OPENAI_API_KEY", "standin-key");
  env.set("OPENAI_BASE_URL", llm.base_url() + "/v1");
  env.set("OPENAI_MODEL", "standin-model");
  // The login shell's environment is not asked for.
  env.set("SHELL", std::nullopt);

  ASSERT_NO_FATAL_FAILURE(
      road.start({{"assistant.telegram.agent", R"({"agent_type":"acp","backend":"qwen"})"}}));
  ASSERT_NO_FATAL_FAILURE(road.pair());

  // The first message: a conversation of the chat with the CLI, its reply
  // streamed into the placeholder.
  const auto answered_first = say_until_answered(road, "[[stream]] say hello");
  ASSERT_TRUE(answered_first.has_value()) << road.log->size() << " calls";
  const auto before_first = *answered_first;
  const auto first = reply_after(road, before_first);
  EXPECT_FALSE(first.placeholder_id.empty());
  EXPECT_GE(first.edits, 1u);
  EXPECT_EQ(first.final_text, "hello from the stand-in");
  const std::string first_conversation = road.active_conversation();
  ASSERT_FALSE(first_conversation.empty());
  auto row =
      road.rt.block_on(road.services->conversation_service()->conversation_repo()->get(first_conversation));
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->name, "tg-acp-qwen-chat-1");

  // A second message: a second turn of the same conversation.
  const auto answered_second = say_until_answered(road, "[[stream]] and once more");
  ASSERT_TRUE(answered_second.has_value());
  const auto before_second = *answered_second;
  EXPECT_EQ(reply_after(road, before_second).final_text, "hello from the stand-in");
  EXPECT_EQ(road.active_conversation(), first_conversation);

  // "/new", then a message: a turn of a conversation of its own.
  const auto before_new = road.log->size();
  ASSERT_TRUE(road.say("/new"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.log->size() > before_new; }, 60s));
  EXPECT_TRUE(road.log->snapshot()[before_new].message.text.value_or("").starts_with(
      "New session created.\nAgent: acp"))
      << road.log->snapshot()[before_new].message.text.value_or("");
  const auto answered_third = say_until_answered(road, "[[stream]] hello again");
  ASSERT_TRUE(answered_third.has_value());
  const auto before_third = *answered_third;
  EXPECT_EQ(reply_after(road, before_third).final_text, "hello from the stand-in");
  const std::string third_conversation = road.active_conversation();
  EXPECT_FALSE(third_conversation.empty());
  EXPECT_NE(third_conversation, first_conversation);

  // Each turn reached the CLI's model service with the chat's text.
  std::size_t asked = 0;
  for (const auto& request : llm.requests()) {
    if (!request.target.starts_with("/v1/chat/completions")) continue;
    for (const char* text : {"say hello", "and once more", "hello again"})
      if (request.body.find(text) != std::string::npos) ++asked;
  }
  EXPECT_GE(asked, 3u);
  road.stop();
}

// "qwen" and its "node" first on the search path, the CLI's state in a home
// folder of the test, its model service `llm`: as in the test above.
void put_qwen_on_path(BridgeRoad& road, const ai_agent::testing::StandinLlm& llm,
                      common::testing::ScopedEnv& env) {
  const fs::path bin = road.dir.path / "bin";
  const fs::path home = road.dir.path / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  fs::create_symlink(fs::canonical(kQwen), bin / "qwen");
  fs::create_symlink(ai_agent::testing::kRealAgentNode, bin / "node");
  const char* path = std::getenv("PATH");
  env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.set("HOME", home.string());
  env.set("OPENAI_API_KEY", "standin-key");
  env.set("OPENAI_BASE_URL", llm.base_url() + "/v1");
  env.set("OPENAI_MODEL", "standin-model");
  env.set("SHELL", std::nullopt);
}

// The requests of the stand-in on `path` whose body holds `text`.
std::size_t asked_on(const ai_agent::testing::StandinLlm& llm, std::string_view path, std::string_view text) {
  std::size_t n = 0;
  for (const auto& request : llm.requests())
    if (request.target.starts_with(path) && request.body.find(text) != std::string::npos) ++n;
  return n;
}

TEST(ChannelBridgeAcpRoad, TheChatSwitchesBetweenEngineAndCliAndARestartContinuesTheConversation) {
  if (!common::testing::in_private_network()) {
    if (const auto why = ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(ai_agent::testing::rerun_this_test_in_private_network(), 0) << "the run in the private network";
    return;
  }
  BridgeRoad road{"mirbex-channel-acp-switch"};
  // One stand-in for both agents: the CLI asks it for chat completions, the
  // engine (through the chat's model settings) for messages.
  ai_agent::testing::StandinLlm llm{(road.dir.path / "unused").string()};
  common::testing::ScopedEnv env;
  put_qwen_on_path(road, llm, env);
  auto add_provider = [&](BridgeRoad& r, std::vector<std::pair<std::string, std::string>>& prefs) {
    db::CreateProviderParams params;
    params.platform = "anthropic";
    params.name = "stand-in";
    params.base_url = llm.base_url();
    params.api_key_encrypted = *common::encrypt_string("standin-key", r.services->data_key());
    params.models = R"(["standin-model"])";
    auto provider =
        r.rt.block_on(db::SqliteProviderRepository(*r.db, r.services->data_key()).create(std::move(params)));
    ASSERT_TRUE(provider.has_value());
    prefs.emplace_back("assistant.telegram.defaultModel",
                       R"({"id":")" + provider->id + R"(","use_model":"standin-model"})");
  };
  ASSERT_NO_FATAL_FAILURE(
      road.start({{"assistant.telegram.agent", R"({"agent_type":"acp","backend":"qwen"})"}}, add_provider));
  ASSERT_NO_FATAL_FAILURE(road.pair());
  auto conversation_row = [&](const std::string& id) {
    auto row = road.rt.block_on(road.services->conversation_service()->conversation_repo()->get(id));
    EXPECT_TRUE(row.has_value() && row->has_value()) << id;
    return row && *row ? **row : db::ConversationRow{};
  };
  auto turn = [&](const std::string& text) {
    const auto before = say_until_answered(road, text);
    EXPECT_TRUE(before.has_value()) << text << ": " << road.log->size() << " calls";
    return before ? reply_after(road, *before).final_text : std::string();
  };

  // The first message: a turn of the CLI.
  EXPECT_EQ(turn("[[stream]] cli first"), "hello from the stand-in");
  const std::string cli_conversation = road.active_conversation();
  ASSERT_FALSE(cli_conversation.empty());
  EXPECT_EQ(conversation_row(cli_conversation).type, "acp");
  EXPECT_GE(asked_on(llm, "/v1/chat/completions", "cli first"), 1u);

  // "agent.show" offers the engine and the ACP agents.
  auto before = road.log->size();
  ASSERT_TRUE(road.press("agent.show"));
  ASSERT_EQ(road.answer_after(before), "Available agents:");
  const auto offered = road.log->snapshot()[before].message.buttons;
  ASSERT_TRUE(offered.has_value());
  std::map<std::string, channel::ActionButton> by_type;
  for (const auto& row : *offered)
    for (const auto& button : row)
      if (button.action == "agent.select" && button.params)
        by_type.emplace(button.params->at("agentType"), button);
  ASSERT_TRUE(by_type.contains("mirbex") && by_type.contains("acp")) << by_type.size();

  // A fresh session switched to the engine: the next message is a turn of
  // a conversation of the engine, which asks the stand-in for messages.
  before = road.log->size();
  ASSERT_TRUE(road.say("/new"));
  EXPECT_TRUE(road.answer_after(before).starts_with("New session created.\nAgent: acp"));
  before = road.log->size();
  ASSERT_TRUE(road.press(by_type.at("mirbex").action, by_type.at("mirbex").params));
  EXPECT_EQ(road.answer_after(before), "Agent switched to: mirbex");
  EXPECT_EQ(turn("[[stream]] engine turn"), "hello from the stand-in");
  const std::string engine_conversation = road.active_conversation();
  ASSERT_FALSE(engine_conversation.empty());
  EXPECT_NE(engine_conversation, cli_conversation);
  const auto engine_row = conversation_row(engine_conversation);
  EXPECT_EQ(engine_row.type, "mirbex");
  EXPECT_EQ(engine_row.name, "tg-mirbex-chat-1");
  EXPECT_GE(asked_on(llm, "/v1/messages", "engine turn"), 1u);
  EXPECT_EQ(asked_on(llm, "/v1/chat/completions", "engine turn"), 0u);

  // And back to the CLI; "/new" keeps the engine the chat switched to.
  before = road.log->size();
  ASSERT_TRUE(road.say("/new"));
  EXPECT_TRUE(road.answer_after(before).starts_with("New session created.\nAgent: mirbex"));
  before = road.log->size();
  ASSERT_TRUE(road.press(by_type.at("acp").action, by_type.at("acp").params));
  EXPECT_EQ(road.answer_after(before), "Agent switched to: acp");
  EXPECT_EQ(turn("[[stream]] cli again"), "hello from the stand-in");
  const std::string back_conversation = road.active_conversation();
  ASSERT_FALSE(back_conversation.empty());
  EXPECT_NE(back_conversation, engine_conversation);
  const auto back_row = conversation_row(back_conversation);
  EXPECT_EQ(back_row.type, "acp");
  EXPECT_EQ(back_row.name, "tg-acp-qwen-chat-1");
  EXPECT_GE(asked_on(llm, "/v1/chat/completions", "cli again"), 1u);
  EXPECT_EQ(asked_on(llm, "/v1/messages", "cli again"), 0u);

  // The restart: still paired; the next message is a turn of the CLI in the
  // same conversation, the earlier messages still stored.
  ASSERT_NO_FATAL_FAILURE(road.restart());
  const auto authorized = road.rt.block_on(road.pairing->is_user_authorized("tg-user", "telegram"));
  ASSERT_TRUE(authorized.has_value());
  EXPECT_TRUE(authorized->has_value());
  EXPECT_EQ(turn("[[stream]] after the restart"), "hello from the stand-in");
  EXPECT_EQ(road.active_conversation(), back_conversation);
  EXPECT_TRUE(road.stored(back_conversation, "cli again"));
  EXPECT_TRUE(road.stored(back_conversation, "after the restart"));
  EXPECT_GE(asked_on(llm, "/v1/chat/completions", "after the restart"), 1u);
  road.stop();
}

}  // namespace channel_bridge_acp_road_tests
