// Nothing a job starts outlives it, against the real executable: an agent of
// our own (deaf_acp_agent.py) starts, on its first prompt, a child in its
// process group, one in a session of its own and a double fork's orphan,
// and the job then ends one way or another. Each started process is gone
// within the bound afterwards, waited for on /proc; a server killed with
// SIGKILL is not started again for it (its keeper ends what it left).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace job_children_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
namespace common = mirbex::common;
namespace tree = mirbex::common::process_tree;

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Running, as /proc tells: not gone and not a zombie waiting to be reaped.
bool runs(pid_t pid) {
  const auto stat = tree::read_stat(pid);
  return stat && !stat->ended();
}

struct JobEnd {
  const char* name;
  // Ends the job of conversation `id` on `server`.
  std::function<void(CoreServer& server, const std::string& id)> end;
};

// The bound within which what a job started must be gone once it ended: the
// server's own watches (a deaf agent's cancel is given a grace) are well
// inside it; a process that outlived its job stays forever.
constexpr auto kGoneBound = std::chrono::seconds(40);

TEST(JobChildren, NothingAnAgentStartedOutlivesItsJobHoweverTheJobEnds) {
  ::signal(SIGPIPE, SIG_IGN);
  const JobEnd ends[] = {
      {"conversation deleted",
       [](CoreServer& server, const std::string& id) {
         const auto reply = server.send(RequestBuilder::del("/api/conversations/" + id));
         EXPECT_EQ(reply.status / 100, 2) << reply.body;
       }},
      {"graceful stop", [](CoreServer& server, const std::string&) { server.stop(); }},
      {"kill -9", [](CoreServer& server, const std::string&) { server.kill(); }},
  };
  for (const auto& job_end : ends) {
    SCOPED_TRACE(job_end.name);
    common::testing::TempDir tmp("mirbex-job-children");
    const auto tree_dir = tmp.path / "tree";
    fs::create_directories(tree_dir);
    fs::create_directories(tmp.path / "home");
    CoreServer server(tmp.path, {"HOME=" + (tmp.path / "home").string()});
    ASSERT_NO_FATAL_FAILURE(server.start());
    MIRBEX_SKIP_UNLESS_ROUTES(server);
    const Json agent = {{"name", "Tree agent"},
                        {"command", "/usr/bin/python3"},
                        {"args", Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py",
                                              (tree_dir / "agent.pid").string(), tree_dir.string()})},
                        {"env", Json::array()}};
    const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string agent_id = json_of(made.body)["data"].value("id", "");
    const auto id = server.create_conversation(
        Json{{"type", "acp"}, {"name", "tree"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    ASSERT_FALSE(id.empty());
    const auto sent = server.send_message(id, Json{{"content", "start your helpers"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    std::vector<std::pair<std::string, pid_t>> started;
    for (const char* name : {"agent", "child", "session", "daemon"}) {
      const auto file = tree_dir / (std::string(name) + ".pid");
      ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) << name;
      started.emplace_back(name, pid_in(file));
    }

    job_end.end(server, id);
    for (const auto& [name, pid] : started) {
      EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
          << name << " " << pid << " still runs";
    }
  }
}

}  // namespace job_children_tests
