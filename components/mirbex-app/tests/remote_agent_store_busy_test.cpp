// The remote agents' routes on the real server while another process holds
// the database's WAL index read marks, so that every read and write of the
// store fails once SQLite's own waits are out: a list, a create and a read
// each answer 503 with a retry time and the busy text, never a 500 or the
// database's own text; once the marks go, the create is taken and listed.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "conversation_e2e.hpp"
#include "held_read_marks.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace remote_agent_store_busy_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;

// In both modes: signed in, the login's own lookup meets the held store
// first; local, the remote agents' service does.
class RemoteAgentStoreBusy : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteAgentStoreBusy, EachRouteAnswers503WithARetryTimeWhileTheStoreIsHeld) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-remote-busy"};
  std::vector<std::string> args;
  std::vector<std::string> env;
  if (GetParam()) {
    args.emplace_back("--local");
    env.push_back("MIRBEX_LOCAL_API_TOKEN=" + std::string(40, 'k'));
  }
  CoreServer server{tmp.path, env, args};
  ASSERT_NO_FATAL_FAILURE(server.start());
  const Json agent = {{"name", "r"}, {"protocol", "acp"}, {"url", "ws://127.0.0.1:9"}, {"auth_type", "none"}};
  {
    const HeldReadMarks marks(server.data() / "mirbex-backend.db");
    const std::vector<RequestBuilder> requests = {
        RequestBuilder::get("/api/remote-agents"),
        RequestBuilder::post("/api/remote-agents").json(agent.dump()),
        RequestBuilder::get("/api/remote-agents/some-id")};
    for (const auto& request : requests) {
      const auto reply = server.send(request);
      EXPECT_EQ(reply.status, 503) << reply.body
                                   << mirbex::app::testing::backend_log_text(server.data() / "logs");
      EXPECT_EQ(json_of(reply.body)["error"], "The database is busy. Try again in a moment.") << reply.body;
      EXPECT_TRUE(reply.header("Retry-After").has_value()) << reply.body;
      EXPECT_EQ(reply.body.find("Database error"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find("locking"), std::string::npos) << reply.body;
    }
  }
  // The store answers again: the same create is taken.
  const auto created = server.send(RequestBuilder::post("/api/remote-agents").json(agent.dump()));
  EXPECT_EQ(created.status, 201) << created.body;
  const auto listed = server.send(RequestBuilder::get("/api/remote-agents"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json_of(listed.body)["data"].size(), 1u) << listed.body;
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteAgentStoreBusy, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "SignedIn"; });

}  // namespace remote_agent_store_busy_tests
