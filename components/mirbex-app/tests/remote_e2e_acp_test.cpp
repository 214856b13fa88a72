// A first remote conversation with an ACP agent CLI (Claude's ACP adapter of
// scripts/install_acp_agents.sh, registered as a user registers a custom
// agent), on the real server against the loopback stand-in for the CLI's
// model service: the desktop starts the conversation, remote control is
// turned on against a relay of our own and a phone paired; the phone finds
// the conversation, follows its replies on a subscription, sends twice,
// stops a turn the stand-in holds open, and goes on after a restart; the
// desktop's own API has all of it. Run again inside a network namespace
// that has only the loopback; skipped with a reason when the CLI, Node.js
// or the namespace is missing.

#include "remote_e2e_acp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace remote_e2e_acp_tests {

using namespace mirbex::app::testing::remote;
using namespace std::chrono_literals;
using mirbex::Json;
using mirbex::common::testing::wait_until;
namespace fs = std::filesystem;
namespace e2e = mirbex::app::testing::e2e;
namespace real = mirbex::ai_agent::testing;

class RemoteAcp : public RemoteServerTest {
 protected:
  RemoteAcp() : RemoteServerTest("mirbex-remote-e2e-acp") {}

  // Skips the test with its reason, or runs it again inside a private network.
  void run_in_private_network() {
    if (auto why = real::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(real::rerun_this_test_in_private_network(), 0) << "the run in the private network";
  }

  // The server, remote control on and the phone paired, Claude's ACP
  // adapter registered through the API and the desktop's conversation with
  // it.
  void open() {
    ASSERT_NO_FATAL_FAILURE(start_paired());
    const std::string agent_id = add_claude_over_standin(server, llm.base_url(), home());
    ASSERT_FALSE(agent_id.empty());
    id = server.create_conversation(
        Json{{"type", "acp"}, {"name", "from the desk"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    ASSERT_FALSE(id.empty());
  }

  // The phone's send to the conversation; its turn id ("" when refused).
  std::string send(const std::string& text) {
    const Json sent = result_of(phone.call("session.send", {{"session_id", id}, {"text", text}}, true));
    return sent.is_object() ? sent.value("turn_id", "") : std::string();
  }

  mirbex::ai_agent::testing::StandinLlm llm{(tmp.path / "unused").string()};
  std::string id;
};

TEST_F(RemoteAcp, ThePhoneFollowsSendsStopsAndGoesOnAfterARestart) {
  if (!mirbex::common::testing::in_private_network()) return run_in_private_network();
  ASSERT_NO_FATAL_FAILURE(open());

  // The desktop's conversation is the phone's session; the catalog offers
  // the built-in engine's assistants only.
  const Json listed = result_of(phone.call("session.list", {{"limit", 20}}));
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0]["id"], id) << listed.dump();
  EXPECT_EQ(listed["items"][0]["status"], "idle") << listed.dump();
  const Json assistants = result_of(phone.call("assistant.list"));
  EXPECT_TRUE(assistants["items"].is_array()) << assistants.dump();
  EXPECT_EQ(assistants.dump().find("Claude over the stand-in"), std::string::npos) << assistants.dump();
  EXPECT_TRUE(result_of(phone.call("model.list"))["items"].is_array());

  // Subscribed, the phone sends; the reply streams and the turn ends.
  const Json sub = result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}}));
  ASSERT_TRUE(sub.contains("sub")) << sub.dump();
  std::size_t from = phone.event_count();
  const std::string first = send("[[stream]] say hello");
  ASSERT_FALSE(first.empty());
  const Json ended = phone.wait_event("turn.end", id, from, 180s);
  ASSERT_TRUE(ended.is_object()) << "no turn.end; " << Json(phone.events_from(from)).dump();
  EXPECT_EQ(ended["d"]["turn_id"], first) << ended.dump();
  EXPECT_EQ(ended["d"]["outcome"], "ok") << ended.dump();
  EXPECT_NE(delta_text(phone, id, from).find("hello from the stand-in"), std::string::npos)
      << delta_text(phone, id, from);

  // Again.
  from = phone.event_count();
  const std::string second = send("[[stream]] and again");
  ASSERT_FALSE(second.empty());
  const Json again = phone.wait_event("turn.end", id, from, 180s);
  ASSERT_TRUE(again.is_object()) << Json(phone.events_from(from)).dump();
  EXPECT_EQ(again["d"]["outcome"], "ok") << again.dump();

  // A turn the model service holds open, stopped from the phone.
  from = phone.event_count();
  const std::string held = send("[[hang]] take your time");
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(wait_until([&] { return llm.hangs_started() >= 1; }, 180s))
      << "the agent never asked its model";
  const Json busy = phone.call("session.send", {{"session_id", id}, {"text", "me too"}}, true);
  EXPECT_EQ(error_of(busy), "busy") << busy.dump();
  const Json stopped = result_of(phone.call("session.stop", {{"session_id", id}, {"turn_id", held}}));
  EXPECT_EQ(stopped["stopping"], true) << stopped.dump();
  const Json held_end = phone.wait_event("turn.end", id, from, 120s);
  ASSERT_TRUE(held_end.is_object()) << Json(phone.events_from(from)).dump();
  EXPECT_EQ(held_end["d"]["turn_id"], held);
  EXPECT_EQ(held_end["d"]["outcome"], "cancelled") << held_end.dump();
  EXPECT_TRUE(wait_until([&] { return llm.hangs_dropped() >= 1; }));

  // A restart: the phone's new session, told once that its stream is gone.
  server.stop();
  const std::size_t before_restart = phone.event_count();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(phone.wait_session(2));
  const Json hello = phone.read([](PhoneRoad& r) { return r.hello_answer; });
  EXPECT_EQ(hello["r"]["resumed"], false) << hello.dump();
  EXPECT_EQ(hello["r"]["gap_reason"], "no_state") << hello.dump();
  const Json history = result_of(phone.call("session.messages", {{"session_id", id}, {"limit", 50}}));
  EXPECT_NE(history.dump().find("hello from the stand-in"), std::string::npos) << history.dump();
  // The conversation goes on from the phone after the restart.
  ASSERT_TRUE(result_of(phone.call("sub.open", {{"topic", "session"}, {"session_id", id}})).contains("sub"));
  from = phone.event_count();
  const std::string after = send("[[stream]] still there?");
  ASSERT_FALSE(after.empty());
  const Json after_end = phone.wait_event("turn.end", id, from, 180s);
  ASSERT_TRUE(after_end.is_object()) << Json(phone.events_from(from)).dump();
  EXPECT_EQ(after_end["d"]["outcome"], "ok") << after_end.dump();
  for (const auto& e : phone.events_from(before_restart)) EXPECT_NE(e["k"], "tunnel.gap") << e.dump();

  // The desktop's own API has every message the phone sent, on the right.
  const auto items = server.messages(id);
  for (const char* text : {"say hello", "and again", "take your time", "still there?"}) {
    const Json user = e2e::stored_with(items, text);
    ASSERT_TRUE(user.is_object()) << text << " " << items.dump();
    EXPECT_EQ(user["position"], "right") << user.dump();
  }
  EXPECT_FALSE(e2e::stored_with(items, "me too").is_object()) << items.dump();
  EXPECT_NE(e2e::stored_reply_text(server, id).find("hello from the stand-in"), std::string::npos)
      << items.dump();
}

}  // namespace remote_e2e_acp_tests
