// Approvals answered from a paired phone, on the real server with a real
// ACP agent CLI from the npm registry (Claude's ACP adapter, registered as a
// custom agent as a user would) against the loopback stand-in for its model
// service: the shell command the agent asks permission for reaches the
// phone as an event and in its list, is allowed once or rejected, and may
// not be allowed always (an ACP agent keeps its own rules). Run inside a
// network namespace that has only the loopback; skipped with a reason when
// the CLI, Node.js or the namespace is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mirbex/common/testing/wait.hpp"
#include "real_agent_support.hpp"
#include "remote_e2e_acp.hpp"
#include "standin_llm.hpp"

namespace remote_e2e_approval_acp_tests {

using namespace mirbex::app::testing::remote;
using mirbex::Json;
using mirbex::common::testing::wait_until;
namespace agents = mirbex::ai_agent::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the calling test again inside a private network (and returns from
// it), or skips it with the reason it cannot.
#define MIRBEX_REMOTE_ACP_IN_PRIVATE_NETWORK()                                         \
  do {                                                                                 \
    if (!mirbex::common::testing::in_private_network()) {                              \
      if (const auto why_ = agents::real_agents_unavailable()) GTEST_SKIP() << *why_;  \
      ASSERT_EQ(agents::rerun_this_test_in_private_network(), 0) << "the private run"; \
      return;                                                                          \
    }                                                                                  \
  } while (false)

class RemoteAcpApprovals : public RemoteServerTest {
 protected:
  RemoteAcpApprovals() : RemoteServerTest("mirbex-remote-approvals-acp") {}

  // The server, the phone paired and the agent registered.
  void open() {
    ASSERT_NO_FATAL_FAILURE(start_paired());
    agent_id = add_claude_over_standin(server, llm.base_url(), home());
    ASSERT_FALSE(agent_id.empty());
  }
  // A conversation with the agent that the phone follows; its id.
  std::string conversation(const std::string& name) {
    const std::string id = server.create_conversation(
        Json{{"type", "acp"}, {"name", name}, {"extra", {{"agent_id", agent_id}}}}.dump());
    EXPECT_FALSE(id.empty());
    const Json opened = phone.call("sub.open", {{"topic", "session"}, {"session_id", id}});
    EXPECT_TRUE(opened.value("ok", false)) << opened.dump();
    return id;
  }

  // A desktop send of a message that makes the agent run the shell command.
  void send_tool(const std::string& id) {
    const auto sent = server.send_message(id, R"({"content":"Make the file [[tool]]"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
  }
  // The first event of `kind` of the conversation; null when it did not
  // come within `limit`.
  Json event(const std::string& kind, const std::string& id, std::chrono::milliseconds limit = 180s) {
    Json got;
    wait_until(
        [&] {
          for (auto& e : phone.events_from(0))
            if (e.value("k", "") == kind && PhoneRoad::session_of(e) == id) {
              got = std::move(e);
              return true;
            }
          return false;
        },
        limit);
    return got;
  }
  Json decide(const std::string& id, const std::string& approval, const std::string& decision) {
    return phone.call("approval.decide",
                      {{"session_id", id}, {"approval_id", approval}, {"decision", decision}}, true);
  }

  fs::path target = tmp.path / "made-by-the-agent";
  mirbex::ai_agent::testing::StandinLlm llm{target.string()};
  std::string agent_id;
};

// Each answer in a conversation of its own: the agent's session then
// holds one call of the stand-in's (whose calls all carry one id).
TEST_F(RemoteAcpApprovals, TheShellCommandIsAskedOnThePhoneAndAllowedOnceOrRejected) {
  MIRBEX_REMOTE_ACP_IN_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(open());

  const std::string allowed = conversation("Allowed");
  ASSERT_NO_FATAL_FAILURE(send_tool(allowed));
  const Json added = event("approval.added", allowed);
  ASSERT_TRUE(added.is_object()) << "no approval.added";
  const Json asked = added["d"]["approval"];
  EXPECT_EQ(asked["kind"], "tool") << asked.dump();
  EXPECT_EQ(asked["can_allow"], true) << asked.dump();
  EXPECT_EQ(asked["can_reject"], true) << asked.dump();
  EXPECT_EQ(asked["tool"]["tool_kind"], "execute") << asked.dump();
  EXPECT_NE(asked["tool"]["detail"].get<std::string>().find("touch '" + target.string() + "'"),
            std::string::npos)
      << asked.dump();
  // An ACP agent's own always rules are not granted from a phone.
  EXPECT_EQ(asked["can_allow_always"], false) << asked.dump();
  const Json listed = result_of(phone.call("approval.list", {{"session_id", allowed}}));
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["items"][0], asked);
  EXPECT_EQ(error_of(decide(allowed, asked["id"], "allow_always")), "not_allowed");
  EXPECT_EQ(result_of(decide(allowed, asked["id"], "allow")), Json({{"outcome", "allowed"}}));
  const Json end = event("turn.end", allowed);
  ASSERT_TRUE(end.is_object()) << "no turn.end";
  EXPECT_EQ(end["d"]["outcome"], "ok") << end.dump();
  EXPECT_TRUE(fs::exists(target));
  const Json removed = event("approval.removed", allowed);
  EXPECT_EQ(removed["d"]["outcome"], "allowed") << removed.dump();
  EXPECT_EQ(removed["d"]["by"], "device") << removed.dump();
  EXPECT_EQ(result_of(decide(allowed, asked["id"], "allow")), Json({{"outcome", "allowed"}}));

  // Rejected: nothing is made.
  fs::remove(target);
  const std::string rejected = conversation("Rejected");
  ASSERT_NO_FATAL_FAILURE(send_tool(rejected));
  const Json again = event("approval.added", rejected);
  ASSERT_TRUE(again.is_object()) << "no approval.added";
  EXPECT_EQ(result_of(decide(rejected, again["d"]["approval"]["id"], "deny")), Json({{"outcome", "denied"}}));
  ASSERT_TRUE(event("turn.end", rejected).is_object()) << "no turn.end";
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(event("approval.removed", rejected)["d"]["outcome"], "denied");
  EXPECT_EQ(result_of(phone.call("approval.list"))["items"], Json::array());
}

}  // namespace remote_e2e_approval_acp_tests
