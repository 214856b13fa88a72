// The chat bridge with a real ACP agent CLI behind the chat: the built-in
// Qwen entry of the catalogue, found on the search path as a user who
// installed Qwen Code has it (the CLI of scripts/install_acp_agents.sh with
// the Node.js 24 of the build tree), pointed at the loopback stand-in for
// its model service through its own environment variables. A paired chat
// user's message becomes a turn of the CLI whose reply reaches the chat as
// the placeholder, its edits and a final edit with buttons; a second message
// is a second turn of the same conversation; "/new" starts a fresh session
// whose next message is a turn of a conversation of its own. Run inside a
// network namespace that has only the loopback; skipped with a reason when
// the CLI, Node.js or the namespace is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "channel_bridge_road.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace channel_bridge_acp_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::testing::channel_road::BridgeRoad;
using app::testing::channel_road::RoadItem;

const fs::path kQwen = ai_agent::testing::kRealAgentsDir / "qwen-code" / "node_modules" / ".bin" / "qwen";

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
  const auto before_first = road.log->size();
  ASSERT_TRUE(road.say("[[stream]] say hello"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_first).has_value(); }, 180s))
      << road.log->size() << " calls";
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
  const auto before_second = road.log->size();
  ASSERT_TRUE(road.say("[[stream]] and once more"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_second).has_value(); }, 180s));
  EXPECT_EQ(reply_after(road, before_second).final_text, "hello from the stand-in");
  EXPECT_EQ(road.active_conversation(), first_conversation);

  // "/new", then a message: a turn of a conversation of its own.
  const auto before_new = road.log->size();
  ASSERT_TRUE(road.say("/new"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.log->size() > before_new; }, 60s));
  EXPECT_TRUE(road.log->snapshot()[before_new].message.text.value_or("").starts_with(
      "New session created.\nAgent: acp"))
      << road.log->snapshot()[before_new].message.text.value_or("");
  const auto before_third = road.log->size();
  ASSERT_TRUE(road.say("[[stream]] hello again"));
  ASSERT_TRUE(common::testing::wait_until([&] { return road.final_edit(before_third).has_value(); }, 180s));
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

}  // namespace channel_bridge_acp_road_tests
