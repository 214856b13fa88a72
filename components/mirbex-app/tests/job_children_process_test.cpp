// Nothing a job starts outlives it, against the real executable: an agent of
// our own (deaf_acp_agent.py) starts, on its first prompt, a child in its
// process group, one in a session of its own and a double fork's orphan (a
// command of the built-in engine, the same three and three more that clear
// their environment with env -i), and the job then ends one way or another. Each started process is gone
// within the bound afterwards, waited for on /proc; a server killed with
// SIGKILL is not started again for it (its keeper ends what it left).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/run_mark.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace job_children_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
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

// A process a job started, held as it was when its pid was read: once gone,
// its pid may name another test's program.
using Found = common::testing::FoundProcess;
bool runs(const Found& process) { return process.runs(); }
Found found_in(const fs::path& file) { return Found::of(pid_in(file)); }

// The deaf ACP agent fixture as a custom agent of a new conversation, told
// to start its helpers (a child, one in a session of its own, a double
// fork's orphan; with `mode` "cleared", each with an environment of PATH
// alone): the conversation's id and the pids of the agent and its helpers.
void start_tree_agent(CoreServer& server, const fs::path& tree_dir, const std::string& mode, std::string& id,
                      std::vector<std::pair<std::string, Found>>& started) {
  Json args = Json::array(
      {MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py", (tree_dir / "agent.pid").string(), tree_dir.string()});
  if (!mode.empty()) args.push_back(mode);
  const Json agent = {
      {"name", "Tree agent"}, {"command", "/usr/bin/python3"}, {"args", args}, {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  id = server.create_conversation(
      Json{{"type", "acp"}, {"name", "tree"}, {"extra", {{"agent_id", agent_id}}}}.dump());
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, Json{{"content", "start your helpers"}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  for (const char* name : {"agent", "child", "session", "daemon"}) {
    const auto file = tree_dir / (std::string(name) + ".pid");
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) << name;
    started.emplace_back(name, found_in(file));
  }
}

// A server over `root` (with a home folder of its own) whose conversation
// `id` runs the tree agent, its helpers started (`started`).
void start_with_tree_agent(const fs::path& root, std::unique_ptr<CoreServer>& server, std::string& id,
                           std::vector<std::pair<std::string, Found>>& started) {
  const auto tree_dir = root / "tree";
  fs::create_directories(tree_dir);
  fs::create_directories(root / "home");
  server = std::make_unique<CoreServer>(root, std::vector<std::string>{"HOME=" + (root / "home").string()});
  ASSERT_NO_FATAL_FAILURE(server->start());
  ASSERT_NO_FATAL_FAILURE(start_tree_agent(*server, tree_dir, {}, id, started));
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
    std::unique_ptr<CoreServer> server;
    std::string id;
    std::vector<std::pair<std::string, Found>> started;
    ASSERT_NO_FATAL_FAILURE(start_with_tree_agent(tmp.path, server, id, started));

    job_end.end(*server, id);
    for (const auto& [name, pid] : started) {
      EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
          << name << " " << pid << " still runs";
    }
  }
}

// The kinds of child that clear their environment, so that neither the
// job's nor the run's mark reaches them: one in the command's group, one in
// a session of its own, and a double fork's orphan in a session of its own.
constexpr const char* kClearedKinds[] = {"cleared", "cleared-session", "cleared-daemon"};

// A shell command that starts each cleared kind, each writing its pid to a
// file of `dir`, and then waits (or, with `then_exit`, ends: the tool ends
// with it).
std::string cleared_kinds_command(const std::string& dir, bool then_exit) {
  const auto put = [&dir](const std::string& name, const std::string& pid) {
    return "echo " + pid + " > '" + dir + "/" + name + ".tmp' && mv '" + dir + "/" + name + ".tmp' '" + dir +
           "/" + name + ".pid'";
  };
  return "env -i sleep 600 >/dev/null 2>&1 & " + put("cleared", "$!") + "; " +
         "env -i setsid sleep 600 >/dev/null 2>&1 & " + put("cleared-session", "$!") + "; " +
         "sh -c \"env -i setsid sleep 600 >/dev/null 2>&1 & " + put("cleared-daemon", "\\$!") + "\"; " +
         (then_exit ? "exit 0" : "sleep 600");
}

// A shell command that starts every kind, each writing its pid to a file of
// `dir`, and then waits: a child in the command's group, one in a session of
// its own and a double fork's orphan, then the cleared kinds.
std::string kinds_command(const std::string& dir) {
  return "sleep 600 >/dev/null 2>&1 & echo $! > '" + dir + "/child.pid'; " +
         "setsid sleep 600 >/dev/null 2>&1 & echo $! > '" + dir + "/session.pid'; " +
         "sh -c \"setsid sleep 600 >/dev/null 2>&1 & echo \\$! > '" + dir + "/daemon.pid'\"; " +
         cleared_kinds_command(dir, false);
}

// The pids of the kinds `names`, once all are written (empty after 60 s).
std::vector<std::pair<std::string, Found>> pids_started(const fs::path& dir,
                                                        std::initializer_list<const char*> names) {
  std::vector<std::pair<std::string, Found>> started;
  for (const char* name : names) {
    const auto file = dir / (std::string(name) + ".pid");
    if (!common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) {
      ADD_FAILURE() << name << " never started";
      return {};
    }
    started.emplace_back(name, found_in(file));
  }
  return started;
}

// The pids of the cleared kinds, once all are written (empty after 60 s).
std::vector<std::pair<std::string, Found>> cleared_kinds_started(const fs::path& dir) {
  return pids_started(dir, {kClearedKinds[0], kClearedKinds[1], kClearedKinds[2]});
}

// The model's next reply runs that command with ExecCommand; those after
// it end the turn.
void script_kinds(StandInLlm& llm, const fs::path& dir) {
  llm.push(ScriptedReply::tools(
      {{"call_1", "ExecCommand", {{"cmd", kinds_command(dir.string())}, {"shell", "sh"}}}}));
  llm.set_fallback(ScriptedReply::text_reply("done"));
}

// The pids of every kind, once all are written (empty after 60 s).
std::vector<std::pair<std::string, Found>> kinds_started(const fs::path& dir) {
  return pids_started(dir,
                      {"child", "session", "daemon", kClearedKinds[0], kClearedKinds[1], kClearedKinds[2]});
}

// A conversation of the built-in engine on `llm`, whose commands run
// without asking: its id.
std::string engine_conversation(CoreServer& server, StandInLlm& llm) {
  const auto provider = server.add_provider("anthropic", llm.base_url());
  return server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "tree"},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra",
       {{"session_mode", "yolo"}}}}.dump());
}

void expect_all_gone(const std::vector<std::pair<std::string, Found>>& started) {
  for (const auto& [name, pid] : started) {
    EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
        << name << " " << pid << " still runs";
  }
}

// A test's folder with its "tree" folder (where the kinds write their
// pids), a stand-in model and a server over the folder (not started).
struct EngineRun {
  explicit EngineRun(const char* name) : tmp(name), dir(tmp.path / "tree"), server(tmp.path) {
    fs::create_directories(dir);
  }
  common::testing::TempDir tmp;
  fs::path dir;
  StandInLlm llm;
  CoreServer server;
};

// The built-in engine's ExecCommand runs that command; the turn is
// cancelled, or its conversation deleted, while the command runs.
TEST(JobChildren, NothingAnEngineCommandStartedOutlivesItsTurn) {
  ::signal(SIGPIPE, SIG_IGN);
  const JobEnd ends[] = {
      {"turn cancelled",
       [](CoreServer& server, const std::string& id) {
         // The running turn's id: "running|last|outcome".
         const auto record = server.turn_record(id);
         const auto reply = server.cancel(id, record.substr(0, record.find('|')));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
      {"conversation deleted",
       [](CoreServer& server, const std::string& id) {
         const auto reply = server.send(RequestBuilder::del("/api/conversations/" + id));
         EXPECT_EQ(reply.status / 100, 2) << reply.body;
       }},
  };
  for (const auto& job_end : ends) {
    SCOPED_TRACE(job_end.name);
    EngineRun run("mirbex-job-children-engine");
    auto& [tmp, dir, llm, server] = run;
    ASSERT_NO_FATAL_FAILURE(server.start());
    const auto id = engine_conversation(server, llm);
    ASSERT_FALSE(id.empty());
    script_kinds(llm, dir);
    const auto sent = server.send_message(id, Json{{"content", "start your helpers"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto started = kinds_started(dir);
    ASSERT_FALSE(started.empty());
    job_end.end(server, id);
    expect_all_gone(started);
  }
}

// A team's engine lead runs that command; the team's run is cancelled, its
// session stopped, or the team deleted, while the command runs.
TEST(JobChildren, NothingATeamLeadsCommandStartedOutlivesTheRun) {
  ::signal(SIGPIPE, SIG_IGN);
  // `id` is "<team id> <run id>".
  const auto team_of = [](const std::string& id) { return id.substr(0, id.find(' ')); };
  const JobEnd ends[] = {
      {"run cancelled",
       [&team_of](CoreServer& server, const std::string& id) {
         const auto run = id.substr(id.find(' ') + 1);
         const auto reply = server.send(
             RequestBuilder::post("/api/teams/" + team_of(id) + "/runs/" + run + "/cancel").json("{}"));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
      {"session stopped",
       [&team_of](CoreServer& server, const std::string& id) {
         const auto reply = server.send(RequestBuilder::del("/api/teams/" + team_of(id) + "/session"));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
      {"team deleted",
       [&team_of](CoreServer& server, const std::string& id) {
         const auto reply = server.send(RequestBuilder::del("/api/teams/" + team_of(id)));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
  };
  for (const auto& job_end : ends) {
    SCOPED_TRACE(job_end.name);
    common::testing::TempDir tmp("mirbex-job-children-team");
    const auto dir = tmp.path / "tree";
    fs::create_directories(dir);
    StandInLlm llm;
    CoreServer server(tmp.path);
    ASSERT_NO_FATAL_FAILURE(server.start());
    server.add_provider("anthropic", llm.base_url(), R"(["lead-model"])");
    const Json body = {
        {"name", "Alpha"},
        {"agents", {{{"name", "Lead"}, {"role", "lead"}, {"backend", "mirbex"}, {"model", "lead-model"}}}}};
    const auto created = server.send(RequestBuilder::post("/api/teams").json(body.dump()));
    ASSERT_EQ(created.status, 201) << created.body;
    const auto team = json_of(created.body)["data"];
    const std::string team_id = team.value("id", "");
    ASSERT_FALSE(team_id.empty()) << created.body;
    // Commands run without asking.
    const auto mode = server.send(
        RequestBuilder::post("/api/teams/" + team_id + "/session-mode").json(R"({"mode":"yolo"})"));
    ASSERT_EQ(mode.status, 200) << mode.body;
    script_kinds(llm, dir);
    const auto sent = server.send(RequestBuilder::post("/api/teams/" + team_id + "/messages")
                                      .json(Json{{"content", "start your helpers"}}.dump()));
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string run = json_of(sent.body)["data"].value("team_run_id", "");
    const auto started = kinds_started(dir);
    ASSERT_FALSE(started.empty());
    job_end.end(server, std::string(team_id).append(" ").append(run));
    expect_all_gone(started);
  }
}

}  // namespace job_children_tests

namespace job_children_tests {

// The keeper of `server`: its child running this executable's keeper
// command, which it starts once its first answer is out (or the first child
// start asks for it): waited for; 0 when none came.
pid_t keeper_of(const CoreServer& server) {
  pid_t keeper = 0;
  const auto found = [&] {
    for (const pid_t pid : CoreServer::descendants(server.pid())) {
      const std::string line = tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (line.find("__keep-children") != std::string::npos) keeper = pid;
    }
    return keeper != 0;
  };
  (void)common::testing::wait_until(found, std::chrono::seconds(60));
  return keeper;
}

// How long after its job ended a process it started may still be seen:
// the server ends them as the job ends, and is given a second.
constexpr auto kAliveAfter = std::chrono::seconds(1);

struct ClearedJobEnd {
  const char* name;
  bool tool_ends;  // the command ends by itself
  // Ends the job of conversation `id` on `server`, on its data folder
  // `root`; a server that ends for good and is replaced moves to `retired`.
  std::function<void(std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>& retired,
                     const fs::path& root, const std::string& id)>
      end;
};

// Each way a job ends × each kind of child that cleared its environment:
// nothing is alive a second after the job ended. The engine's ExecCommand
// starts them; the server's own children record and tree end them.
TEST(JobChildren, NothingAChildThatClearedItsEnvironmentStartedOutlivesItsJob) {
  ::signal(SIGPIPE, SIG_IGN);
  const ClearedJobEnd ends[] = {
      {"tool ended", true,
       [](std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>&, const fs::path&,
          const std::string& id) {
         // The turn goes on once the command ended, and finishes.
         ASSERT_TRUE(common::testing::wait_until(
             [&] {
               const auto record = server->turn_record(id);
               return record.starts_with("|") && !record.ends_with("|");
             },
             60s))
             << server->turn_record(id);
       }},
      {"turn cancelled", false,
       [](std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>&, const fs::path&,
          const std::string& id) {
         const auto record = server->turn_record(id);
         const auto reply = server->cancel(id, record.substr(0, record.find('|')));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
      {"conversation deleted", false,
       [](std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>&, const fs::path&,
          const std::string& id) {
         const auto reply = server->send(RequestBuilder::del("/api/conversations/" + id));
         EXPECT_EQ(reply.status / 100, 2) << reply.body;
       }},
      {"kill -9 of the server, its keeper alive", false,
       [](std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>&, const fs::path&,
          const std::string&) {
         ASSERT_NE(keeper_of(*server), 0);
         server->kill();
       }},
      {"the next start's sweep", false,
       [](std::unique_ptr<CoreServer>& server, std::unique_ptr<CoreServer>& retired, const fs::path& root,
          const std::string&) {
         // Its keeper is killed first, then the server: nothing is left to
         // end what they ran until the next start over the same folder.
         const auto keeper = Found::of(keeper_of(*server));
         ASSERT_TRUE(keeper);
         ASSERT_TRUE(keeper.signal(SIGKILL));
         ASSERT_TRUE(keeper.wait_gone());
         server->kill();
         // (The killed one is kept until the case ends: it ends what it saw
         // below it then, whatever the sweep did.)
         retired = std::move(server);
         server = std::make_unique<CoreServer>(root);
         ASSERT_NO_FATAL_FAILURE(server->start());
       }},
  };
  for (const auto& job_end : ends) {
    SCOPED_TRACE(job_end.name);
    common::testing::TempDir tmp("mirbex-job-children-cleared");
    const auto dir = tmp.path / "tree";
    fs::create_directories(dir);
    StandInLlm llm;
    std::unique_ptr<CoreServer> retired;
    auto server = std::make_unique<CoreServer>(tmp.path);
    ASSERT_NO_FATAL_FAILURE(server->start());
    const auto id = engine_conversation(*server, llm);
    ASSERT_FALSE(id.empty());
    llm.push(ScriptedReply::tools(
        {{"call_1",
          "ExecCommand",
          {{"cmd", cleared_kinds_command(dir.string(), job_end.tool_ends)}, {"shell", "sh"}}}}));
    llm.set_fallback(ScriptedReply::text_reply("done"));
    const auto sent = server->send_message(id, Json{{"content", "start your helpers"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    const auto started = cleared_kinds_started(dir);
    ASSERT_FALSE(started.empty());
    job_end.end(server, retired, tmp.path, id);
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& [kind, pid] : started) {
      EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kAliveAfter))
          << kind << " " << pid << " still runs";
      pid.signal(SIGKILL);
    }
  }
}

}  // namespace job_children_tests

namespace job_children_tests {

// Holds an MCP stdio server running `script` under a connection test of
// `server` (it never answers, so the test waits for it); the pid the script
// wrote to `pid_file` once it runs.
struct HeldMcpServer {
  std::future<Reply> request;
  pid_t pid = 0;
};
HeldMcpServer hold_mcp_server(CoreServer& server, const fs::path& pid_file, const std::string& script) {
  const Json transport = {
      {"type", "stdio"},
      {"command", "/bin/sh"},
      {"args", Json::array({"-c", "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                                      ".tmp' '" + pid_file.string() + "'; " + script})}};
  const Json body = {{"name", "held"}, {"transport", transport}};
  HeldMcpServer held;
  held.request = std::async(std::launch::async, [&server, text = body.dump()] {
    return server.send(RequestBuilder::post("/api/mcp/test-connection").json(text));
  });
  if (common::testing::wait_until([&] { return pid_in(pid_file) > 0; }, 60s)) held.pid = pid_in(pid_file);
  return held;
}

// The keeper of a killed run may still be at its work when the next run over
// the same folder has started and written its own record of children in
// the place of its run's: it ends what its run left, never the live run's
// children (that run's keeper, its jobs' reapers, what an agent started).
TEST(JobChildren, AKeeperOfAnEarlierRunLeavesTheChildrenOfTheRunAfterIt) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-keeper");
  std::unique_ptr<CoreServer> server;
  std::string id;
  std::vector<std::pair<std::string, Found>> started;
  ASSERT_NO_FATAL_FAILURE(start_with_tree_agent(tmp.path, server, id, started));
  const auto keeper = Found::of(keeper_of(*server));
  ASSERT_TRUE(runs(keeper));

  // A keeper of an earlier run over the folder, whose server is gone (its
  // mark names a server no process is): its input ends at once and, its
  // own wait for its server over, it does its rounds and exits.
  const tree::ProcessIdentity gone{4'000'300, 1, tree::boot_id()};
  const auto data = tmp.path / "data";
  mirbex::app::testing::Child former(
      {"-c", "exec \"$0\" __keep-children \"$1\" </dev/null", MIRBEX_CORE_BINARY, data.string()},
      {std::string(common::kChildMarkVariable) + "=" + common::run_mark_of(data, gone)}, {}, "/bin/sh");
  EXPECT_EQ(former.wait_exit(), 0);

  // (The deaf agent itself is the server's to end on its own watches; what
  // it started, three sleepers, is not.)
  for (const auto& [name, process] : started) {
    if (name == "agent") continue;
    EXPECT_TRUE(runs(process)) << name << " was ended";
  }
  EXPECT_TRUE(runs(keeper)) << "the live run's keeper was ended";
  server->stop();
  for (const auto& [name, process] : started)
    EXPECT_TRUE(common::testing::wait_until([&] { return !runs(process); }, kGoneBound)) << name;
}

// An MCP stdio server ends when its input closes, which happens the moment
// the server is killed: what it started (here the kinds that cleared their
// environment) stays below a process of ours until the keeper has ended it.
TEST(JobChildren, WhatAnMcpServerStartedEndsWhenItExitsAsTheServerIsKilled) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-mcp");
  const auto dir = tmp.path / "tree";
  fs::create_directories(dir);
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NE(keeper_of(server), 0);
  // (It reads its input to the end, then exits.)
  auto script = cleared_kinds_command(dir.string(), true);
  script.replace(script.rfind("exit 0"), 6, "cat >/dev/null; exit 0");
  auto held = hold_mcp_server(server, tmp.path / "mcp.pid", script);
  ASSERT_GT(held.pid, 0);
  std::vector<std::pair<std::string, Found>> started;
  for (const char* kind : kClearedKinds) {
    const auto file = dir / (std::string(kind) + ".pid");
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) << kind;
    started.emplace_back(kind, found_in(file));
  }
  server.kill();
  (void)held.request.wait_for(60s);
  // The MCP server exits first (its input closed), then the rest ends.
  EXPECT_TRUE(common::testing::wait_until([&] { return !runs(held.pid); }, 60s));
  for (const auto& [kind, pid] : started) {
    EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kAliveAfter))
        << kind << " " << pid << " outlived the MCP server and the killed server";
    pid.signal(SIGKILL);
  }
}

// An MCP server that never reaps what it did not start keeps no zombie of
// the orphans its helpers leave (here a helper, orphaned at once, that
// leaves fifty orphans of its own, while the server's process is a sleep).
TEST(JobChildren, NoZombieStaysBelowAnMcpServerThatNeverReaps) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-mcp");
  const auto ready = tmp.path / "ready";
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  auto held = hold_mcp_server(server, tmp.path / "mcp.pid",
                              "( ( i=0; while [ $i -lt 50 ]; do (true &); i=$((i+1)); done; touch '" +
                                  ready.string() + "' ) >/dev/null 2>&1 & ); exec sleep 600");
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE(common::testing::wait_until([&] { return fs::exists(ready); }, 60s));
  const auto zombies = [&server] {
    std::size_t count = 0;
    for (const pid_t pid : CoreServer::descendants(server.pid())) {
      const auto stat = tree::read_stat(pid);
      if (stat && stat->state == 'Z') ++count;
    }
    return count;
  };
  // Seen while the MCP server still runs, under its connection test (whose
  // end would take the zombies with it).
  const bool settled = common::testing::wait_until([&] { return zombies() == 0 || !runs(held.pid); }, 60s);
  EXPECT_TRUE(settled && runs(held.pid)) << zombies() << " zombies stayed for as long as the MCP server ran";
  EXPECT_NE(held.request.wait_for(0s), std::future_status::ready);
  server.stop();
  (void)held.request.wait_for(60s);
}

}  // namespace job_children_tests

namespace job_children_tests {

// An ACP agent ends when its input closes, which happens the moment the
// server is killed: what it started with a cleared environment stays below
// a process of ours until the keeper has ended it.
TEST(JobChildren, WhatAnAcpAgentStartedEndsWhenItExitsAsTheServerIsKilled) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-acp");
  const auto tree_dir = tmp.path / "tree";
  fs::create_directories(tree_dir);
  fs::create_directories(tmp.path / "home");
  CoreServer server(tmp.path, {"HOME=" + (tmp.path / "home").string()});
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NE(keeper_of(server), 0);
  std::string id;
  std::vector<std::pair<std::string, Found>> started;
  ASSERT_NO_FATAL_FAILURE(start_tree_agent(server, tree_dir, "cleared", id, started));
  server.kill();
  // The agent exits first (its input closed), then the rest ends.
  EXPECT_TRUE(common::testing::wait_until([&] { return !runs(started.front().second); }, 60s));
  for (const auto& [name, pid] : started) {
    EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kAliveAfter))
        << name << " " << pid << " outlived the agent and the killed server";
    pid.signal(SIGKILL);
  }
}

}  // namespace job_children_tests

namespace job_children_tests {

// An MCP stdio server (a shell) that starts every kind, then serves the
// opening and anything else with an empty result, and exits by itself once
// a line is written to the FIFO `go`.
// The loop of a small MCP server in sh: it answers the opening, an empty
// tool list and anything else with an empty result, until its input ends.
std::string mcp_server_loop() {
  return R"sh(while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/.*"id":\([0-9][0-9]*\|"[^"]*"\)[,}].*/\1/p')
  [ -n "$id" ] || continue
  case "$line" in
    *'"method":"initialize"'*)
      version=$(printf '%s\n' "$line" | sed -n 's/.*"protocolVersion":"\([^"]*\)".*/\1/p')
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"%s","capabilities":{"tools":{}},"serverInfo":{"name":"kinds","version":"1.0.0"}}}\n' "$id" "$version" ;;
    *'"method":"tools/list"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[]}}\n' "$id" ;;
    *) printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
  esac
done)sh";
}

std::string exiting_mcp_server(const fs::path& dir, const fs::path& go) {
  auto script = kinds_command(dir.string());
  script.replace(script.rfind("sleep 600"), 9, "true");
  script += "; main=$$; ( read line < '" + go.string() + "'; kill $main ) >/dev/null 2>&1 & ";
  script += mcp_server_loop();
  return script;
}

// Adds the stdio MCP server `name` (sh running `script`) and turns it on:
// every engine agent built from now on connects to it.
void add_enabled_mcp_server(CoreServer& server, const std::string& name, const std::string& script) {
  const Json transport = {{"type", "stdio"}, {"command", "/bin/sh"}, {"args", Json::array({"-c", script})}};
  const auto made = server.send(
      RequestBuilder::post("/api/mcp/servers").json(Json{{"name", name}, {"transport", transport}}.dump()));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string mcp_id = json_of(made.body)["data"].value("id", "");
  const auto on = server.send(RequestBuilder::post("/api/mcp/servers/" + mcp_id + "/toggle").json("{}"));
  ASSERT_EQ(on.status, 200) << on.body;
}

// Whether the last turn of conversation `id` has ended (waited for): no
// turn runs ("running|last|outcome") and the last has an outcome.
bool turn_ended(const CoreServer& server, const std::string& id) {
  return common::testing::wait_until(
      [&] {
        const auto record = server.turn_record(id);
        return record.starts_with("|") && !record.ends_with("|");
      },
      60s);
}

// An MCP server of a conversation's engine agent that exits by itself
// while the agent lives on (nothing waits for its exit) takes every kind
// it started with it, each waited for by a process descriptor.
TEST(JobChildren, WhatAnMcpServerStartedEndsWhenItExitsByItself) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-mcp-exits");
  const auto dir = tmp.path / "tree";
  fs::create_directories(dir);
  const auto go = tmp.path / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("done"));
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(add_enabled_mcp_server(server, "kinds", exiting_mcp_server(dir, go)));
  const auto id = engine_conversation(server, llm);
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, Json{{"content", "hello"}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  const auto started = kinds_started(dir);
  ASSERT_FALSE(started.empty());
  std::vector<std::pair<std::string, int>> held;
  for (const auto& [kind, pid] : started) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.pid(), 0));
    ASSERT_GE(fd, 0) << kind;
    held.emplace_back(kind, fd);
  }
  // The turn has ended: the agent and its connected server sit idle.
  ASSERT_TRUE(turn_ended(server, id)) << server.turn_record(id);
  // (Opened without waiting: there is a reader once the server's watch runs.)
  int release = -1;
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return (release = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s));
  ASSERT_EQ(::write(release, "go\n", 3), 3);
  ::close(release);
  const auto bound = std::chrono::steady_clock::now() + 60s;
  for (const auto& [kind, fd] : held) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
    pollfd ended{fd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
    EXPECT_TRUE(gone) << kind << " outlived the MCP server that started it";
    if (!gone) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

}  // namespace job_children_tests

namespace job_children_tests {

// How an ACP agent of the test below is done while its conversation lives
// on (nothing waits for it): shell fragments of its script.
struct AgentEnd {
  const char* name;
  std::string on_prompt;   // run on a prompt once every kind has started
  std::string after_turn;  // run once a prompt is answered
  bool released;           // it waits for a line on the FIFO `go`
};

// An ACP agent (a shell) that answers the opening and each prompt (one
// chunk, then the turn's end) and refuses any other request; once its input
// ends it idles. On a prompt it first writes its pid to agent.pid and starts
// every kind and one child in a process group of its own (group.pid). (Not
// before: the agent's connection test, when it is added, starts it once.)
std::string kinds_acp_agent(const fs::path& dir, const AgentEnd& end) {
  const std::string group = (dir / "group.pid").string();
  auto kinds = "echo $$ > '" + (dir / "agent.pid").string() +
               "'; python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"600\"])' "
               ">/dev/null 2>&1 & echo $! > '" +
               group + ".tmp' && mv '" + group + ".tmp' '" + group + "'; " + kinds_command(dir.string());
  kinds.replace(kinds.rfind("sleep 600"), 9, "true");
  return R"sh(while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"id":\([0-9][0-9]*\),.*/\1/p')
  [ -n "$id" ] || continue
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":false},"authMethods":[]}}\n' "$id" ;;
    *'"method":"session/new"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":"kinds"}}\n' "$id" ;;
    *'"method":"session/prompt"'*)
      )sh" +
         kinds + "; " + end.on_prompt + R"sh(
      printf '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"kinds","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done"}}}}\n'
      printf '{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn"}}\n' "$id"
      )sh" +
         end.after_turn + R"sh( ;;
    *) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"not here"}}\n' "$id" ;;
  esac
done
exec sleep 600)sh";
}

// An ACP agent of a conversation that is done by itself once its turn is
// over, while the conversation lives on (nothing waits for the agent), takes
// every kind it started with it, each waited for by a process descriptor:
// one that exits, and one that closes its output and idles (it is given a
// grace to exit, then ended with the rest).
TEST(JobChildren, WhatAnAcpAgentStartedEndsWhenItExitsByItself) {
  ::signal(SIGPIPE, SIG_IGN);
  const AgentEnd ends[] = {
      {"exits", "", "", true},
      {"closes its output", "", "exec >&-", false},
  };
  for (auto end : ends) {
    SCOPED_TRACE(end.name);
    common::testing::TempDir tmp("mirbex-job-children-acp-exits");
    const auto dir = tmp.path / "tree";
    fs::create_directories(dir);
    fs::create_directories(tmp.path / "home");
    const auto go = tmp.path / "go";
    if (end.released) {
      ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
      end.on_prompt = "main=$$; ( read line < '" + go.string() + "'; kill $main ) >/dev/null 2>&1 &";
    }
    CoreServer server(tmp.path, {"HOME=" + (tmp.path / "home").string()});
    ASSERT_NO_FATAL_FAILURE(server.start());
    const Json agent = {{"name", "Kinds agent"},
                        {"command", "/bin/sh"},
                        {"args", Json::array({"-c", kinds_acp_agent(dir, end)})},
                        {"env", Json::array()}};
    const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string agent_id = json_of(made.body)["data"].value("id", "");
    const auto id = server.create_conversation(
        Json{{"type", "acp"}, {"name", "kinds"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    ASSERT_FALSE(id.empty());
    const auto sent = server.send_message(id, Json{{"content", "hello"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    auto started = kinds_started(dir);
    ASSERT_FALSE(started.empty());
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(dir / "group.pid") > 0; }, 60s));
    started.emplace_back("group", found_in(dir / "group.pid"));
    started.emplace_back("agent", found_in(dir / "agent.pid"));
    std::vector<std::pair<std::string, int>> held;
    for (const auto& [kind, pid] : started) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.pid(), 0));
      ASSERT_GE(fd, 0) << kind;
      held.emplace_back(kind, fd);
    }
    // The turn has ended: the conversation's agent sits idle.
    ASSERT_TRUE(common::testing::wait_until(
        [&] {
          const auto record = server.turn_record(id);
          return record.starts_with("|") && !record.ends_with("|");
        },
        60s))
        << server.turn_record(id);
    if (end.released) {
      // (Opened without waiting: there is a reader once the agent's watch runs.)
      int release = -1;
      ASSERT_TRUE(common::testing::wait_until(
          [&] { return (release = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s));
      ASSERT_EQ(::write(release, "go\n", 3), 3);
      ::close(release);
    }
    const auto bound = std::chrono::steady_clock::now() + 60s;
    for (const auto& [kind, fd] : held) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
      pollfd ended{fd, POLLIN, 0};
      const bool gone = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
      EXPECT_TRUE(gone) << kind
                        << (kind == "agent" ? " outlived its output"
                                            : " outlived the ACP agent that started it");
      if (!gone) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
}

}  // namespace job_children_tests

namespace job_children_tests {

using common::testing::parent_of;
using common::testing::process_stopped;

// The pids in `file`, one a line.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Shell text that sets `server` to the server (its reaper's parent) and
// `keeper` to the server's keeper (its child that runs __keep-children).
const std::string kFindServerAndKeeper =
    "server=$(cut -d' ' -f4 /proc/$PPID/stat); "
    "keeper=''; for d in /proc/[0-9]*; do "
    "[ \"$(cut -d' ' -f4 $d/stat 2>/dev/null)\" = \"$server\" ] || continue; "
    "tr '\\0' ' ' < $d/cmdline 2>/dev/null | grep -q __keep-children && keeper=${d#/proc/}; done; ";

// How a job of the test below fights its containment, after it started
// children that left its group and session and cleared their environment
// (one the orphan of a double fork).
struct ReaperFight {
  const char* name;
  std::string kill;    // shell text run then
  bool replaces;       // the job first makes itself the reaper of what it starts
  bool keeper_killed;  // only the kernel's containment still knows the job then
};

// Shell text that runs `script` (a file) in a process that is the child
// subreaper of what it starts, as the job's reaper is: the orphans of the
// job's double forks stay below it, not below the reaper.
std::string as_reaper_of_its_own(const fs::path& script) {
  return "exec /usr/bin/python3 -c 'import ctypes, os, sys; ctypes.CDLL(None).prctl(36, 1, 0, 0, 0); "
         "os.execv(\"/bin/sh\", [\"sh\", sys.argv[1]])' '" +
         script.string() + "'";
}

// Hides every control group hierarchy of version 2 from this process and
// what it starts, while it lives (a mount namespace of its own, where they
// are unmounted), so that the servers started meanwhile contain their jobs
// by their reapers alone. Not `hidden` where that is not allowed (no
// privilege, other threads sharing this one's folders).
class HiddenControlGroups {
 public:
  HiddenControlGroups() : original_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    if (original_ < 0) return;
    moved_ = true;
    hidden_ = common::testing::hide_control_groups();
  }
  // Back in the namespace this process had.
  ~HiddenControlGroups() {
    if (moved_) (void)::setns(original_, CLONE_NEWNS);
    if (original_ >= 0) ::close(original_);
  }
  HiddenControlGroups(const HiddenControlGroups&) = delete;
  HiddenControlGroups& operator=(const HiddenControlGroups&) = delete;
  bool hidden() const { return hidden_; }

 private:
  int original_;
  bool moved_ = false;
  bool hidden_ = false;
};

// Whether the servers of a test contain their jobs in control groups where
// the machine gives them (true), or by their reapers alone (false).
class KernelContainment : public ::testing::TestWithParam<bool> {};

// A job that kills its reaper and the server in one call (and the server's
// keeper too, or after it made itself the reaper of what it starts), an
// engine command or an MCP server, leaves nothing running once the keeper
// has seen the server gone, or once the next start has served a while.
// With the keeper killed, only the kernel's containment (the job's control
// group) still knows them: those cases need a machine that gives it.
TEST_P(KernelContainment, AJobThatKillsItsReaperAndTheServerLeavesNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  const bool contained = GetParam();
  std::optional<HiddenControlGroups> hidden;
  if (!contained && !hidden.emplace().hidden()) GTEST_SKIP() << "the control groups cannot be hidden here";
  const ReaperFight fights[] = {
      {"the keeper ends it", kFindServerAndKeeper + "kill -9 $PPID $server; ", false, false},
      {"the next start ends it", kFindServerAndKeeper + "kill -9 $PPID $server $keeper; ", false, true},
      {"it replaced its reaper", kFindServerAndKeeper + "kill -9 $PPID $server; ", true, false},
      {"it replaced its reaper, the next start ends it",
       kFindServerAndKeeper + "kill -9 $PPID $server $keeper; ", true, true},
  };
  for (const bool mcp : {false, true}) {
    for (const auto& fight : fights) {
      SCOPED_TRACE(std::string(mcp ? "an MCP server: " : "an engine command: ") + fight.name);
      if (fight.keeper_killed && !(contained && common::jobs_contained())) continue;
      EngineRun run("mirbex-job-children-killer");
      auto& [tmp, dir, llm, server] = run;
      ASSERT_NO_FATAL_FAILURE(server.start());
      const pid_t keeper = keeper_of(server);
      ASSERT_NE(keeper, 0);
      auto script = cleared_kinds_command(dir.string(), false);
      script.replace(script.rfind("sleep 600"), 9, fight.kill + "sleep 600");
      std::string command = script;
      if (fight.replaces) {
        const auto file = tmp.path / "job.sh";
        std::ofstream(file) << script << "\n";
        command = as_reaper_of_its_own(file);
      }
      std::optional<HeldMcpServer> held;
      if (mcp) {
        held = hold_mcp_server(server, tmp.path / "mcp.pid", command);
        ASSERT_GT(held->pid, 0);
      } else {
        const auto id = engine_conversation(server, llm);
        ASSERT_FALSE(id.empty());
        llm.push(ScriptedReply::tools({{"call_1", "ExecCommand", {{"cmd", command}, {"shell", "sh"}}}}));
        llm.set_fallback(ScriptedReply::text_reply("done"));
        const auto sent = server.send_message(id, Json{{"content", "end it all"}}.dump());
        ASSERT_EQ(sent.status, 202) << sent.body;
      }
      const auto started = cleared_kinds_started(dir);
      ASSERT_FALSE(started.empty());
      server.kill();  // (gone already: it waits for its end)
      if (held) (void)held->request.wait_for(60s);
      if (fight.keeper_killed) {
        EXPECT_TRUE(common::testing::wait_until([keeper] { return !runs(keeper); }, 60s));
      } else {
        for (const auto& [kind, pid] : started) {
          EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
              << kind << " " << pid << " outlived the killed server";
        }
      }
      ASSERT_NO_FATAL_FAILURE(server.start());
      for (const auto& [kind, pid] : started) {
        EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
            << kind << " " << pid << " runs after the next start";
        pid.signal(SIGKILL);
      }
      server.stop();
    }
  }
}

// A command that stops its reaper as its first, writes its pid to `file`
// and waits.
std::string reaper_stopping_command(const fs::path& file) {
  return "kill -STOP $PPID; echo $$ > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" +
         file.string() + "'; exec sleep 600";
}

// Jobs that stop their reaper (kill -STOP $PPID) hold neither the server's
// loop nor its stop: two engine commands at once, ended by a cancel and a
// delete, and the MCP server of each conversation's agent (ended with the
// deleted one's); a new turn is answered meanwhile, and SIGTERM then ends
// the server within its bound, leaving none of them running. Each job
// stops its reaper as its first command, the instant it runs.
TEST_P(KernelContainment, JobsThatStopTheirReapersHoldNeitherTheLoopNorTheStop) {
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<HiddenControlGroups> hidden;
  if (!GetParam() && !hidden.emplace().hidden()) GTEST_SKIP() << "the control groups cannot be hidden here";
  common::testing::TempDir tmp("mirbex-job-children-stopped");
  const auto mcp_pids = tmp.path / "mcp.pids";
  StandInLlm llm;
  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(add_enabled_mcp_server(
      server, "stopper", "kill -STOP $PPID; echo $$ >> '" + mcp_pids.string() + "'; " + mcp_server_loop()));

  // Two turns, each in a command that stops its reaper.
  std::vector<std::string> ids;
  std::vector<pid_t> programs;
  for (const char* name : {"first", "second"}) {
    const auto file = tmp.path / (std::string(name) + ".pid");
    llm.push(ScriptedReply::tools({{std::string("call_") + name,
                                    "ExecCommand",
                                    {{"cmd", reaper_stopping_command(file)}, {"shell", "sh"}}}}));
    llm.set_fallback(ScriptedReply::text_reply("done"));
    const auto id = engine_conversation(server, llm);
    ASSERT_FALSE(id.empty());
    const auto sent = server.send_message(id, Json{{"content", "run it"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s)) << name;
    const pid_t program = pid_in(file);
    ASSERT_TRUE(common::testing::wait_until([&] { return process_stopped(parent_of(program)); }, 60s))
        << name;
    ids.push_back(id);
    programs.push_back(program);
  }
  // Each agent's MCP server has stopped its reaper too.
  ASSERT_TRUE(common::testing::wait_until(
      [&] {
        // (A connection test's instance may have come and gone before.)
        const auto pids = pids_in(mcp_pids);
        return std::ranges::count_if(pids, [](pid_t pid) { return process_stopped(parent_of(pid)); }) >= 2;
      },
      60s));
  // Each held by a process descriptor, so that a number given to another
  // process since is never looked at or signalled.
  std::vector<std::pair<pid_t, int>> held;
  const auto hold = [&held](pid_t pid) {
    if (pid <= 1) return;
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0)
      held.emplace_back(pid, fd);
  };
  for (const pid_t pid : programs) {
    hold(pid);
    hold(parent_of(pid));
  }
  for (const pid_t pid : pids_in(mcp_pids)) {
    hold(parent_of(pid));
    hold(pid);
  }

  // The first turn is cancelled, the second conversation deleted.
  const auto record = server.turn_record(ids[0]);
  const auto cancelled = server.cancel(ids[0], record.substr(0, record.find('|')));
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  const auto deleted = server.send(RequestBuilder::del("/api/conversations/" + ids[1]));
  EXPECT_EQ(deleted.status / 100, 2) << deleted.body;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    EXPECT_TRUE(common::testing::wait_until([&] { return !runs(programs[i]); }, kGoneBound))
        << "command " << i << " outlived its end";
  }

  // A new turn is answered.
  llm.set_fallback(ScriptedReply::text_reply("answered"));
  const auto id = engine_conversation(server, llm);
  ASSERT_FALSE(id.empty());
  const auto sent = server.send_message(id, Json{{"content", "hello"}}.dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_TRUE(turn_ended(server, id)) << server.turn_record(id);

  // SIGTERM ends it within its bound (the bound never had to end it), and
  // nothing of those jobs runs.
  server.stop();
  const auto log = mirbex::app::testing::backend_log_text(server.data() / "logs");
  EXPECT_EQ(log.find("shutdown: ending the process before the stop ended"), std::string::npos) << log;
  for (const auto& [pid, fd] : held) {
    pollfd ended{fd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kGoneBound).count())) == 1;
    EXPECT_TRUE(gone) << pid << " outlived the stop";
    if (!gone) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

// A child that an agent's job leaves behind in one way, and whether only a
// control group of the job's keeps it from outliving a job that killed its
// reaper and the server (then it has nothing left that ties it to the job:
// no mark, no session or group of the job's, and init for a parent).
struct LeftKind {
  const char* name;
  // Shell text that starts it in the background and writes its pid to @
  // (the folder's name has no blank or quote).
  const char* start;
  bool only_in_a_group;
};

// What the log of a server over `data` says of its jobs' containment, once
// it says it: "group" (each job in a control group of its own), "reapers"
// (not contained by the kernel), or "" when it said nothing within a minute.
std::string containment_told(const fs::path& data) {
  std::string told;
  (void)common::testing::wait_until(
      [&] {
        const auto log = mirbex::app::testing::backend_log_text(data / "logs");
        if (log.find("child processes: each job runs in a control group of its own below") !=
            std::string::npos)
          told = "group";
        else if (log.find("child processes: jobs are not contained by the kernel") != std::string::npos)
          told = "reapers";
        return !told.empty();
      },
      60s);
  return told;
}

// An ACP agent that leaves every kind of child behind, then kills its reaper
// (and so itself: the parent-death signal) and the server in one call,
// while the server's keeper lives: once the keeper has seen the server
// gone, nothing of the job runs, its children that cleared or unset the
// run's marks, and the orphan of a double fork that did, included; only a
// child that both cleared its environment and left the job's group for a
// session of its own (as the orphan of a double fork or not) is beyond the
// keeper where jobs are contained by their reapers alone. The server said which containment it gives as it
// started, before any job.
TEST_P(KernelContainment, AnAgentThatKillsItsReaperAndTheServerLeavesNothingThatStillNamesItsJob) {
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<HiddenControlGroups> hidden;
  if (!GetParam() && !hidden.emplace().hidden()) GTEST_SKIP() << "the control groups cannot be hidden here";
  const LeftKind kinds[] = {
      {"child", "sleep 600 >/dev/null 2>&1 & echo $! > @", false},
      {"session", "setsid sleep 600 >/dev/null 2>&1 & echo $! > @", false},
      {"daemon", "sh -c 'setsid sleep 600 >/dev/null 2>&1 & echo $! > @'", false},
      {"cleared", "env -i sleep 600 >/dev/null 2>&1 & echo $! > @", false},
      {"marks-unset", "env -u MIRBEX_CORE_RUN -u MIRBEX_CORE_JOB sleep 600 >/dev/null 2>&1 & echo $! > @",
       false},
      {"cleared-daemon", "sh -c 'env -i sleep 600 >/dev/null 2>&1 & echo $! > @'", false},
      {"cleared-session", "env -i setsid sleep 600 >/dev/null 2>&1 & echo $! > @", true},
      {"cleared-session-daemon", "sh -c 'env -i setsid sleep 600 >/dev/null 2>&1 & echo $! > @'", true},
  };
  common::testing::TempDir tmp("mirbex-job-children-left");
  const auto dir = tmp.path / "tree";
  fs::create_directories(dir);
  std::string script;
  for (const auto& kind : kinds) {
    const std::string file = (dir / kind.name).string();
    std::string start = kind.start;
    start.replace(start.find('@'), 1, file + ".tmp");
    script += start + "; mv " + file + ".tmp " + file + ".pid; ";
  }
  script += "echo $$ > '" + (dir / "agent.tmp").string() + "' && mv '" + (dir / "agent.tmp").string() +
            "' '" + (dir / "agent.pid").string() + "'; ";
  script += "server=$(cut -d' ' -f4 /proc/$PPID/stat); kill -9 $PPID $server; exec sleep 600";

  CoreServer server(tmp.path);
  ASSERT_NO_FATAL_FAILURE(server.start());
  const std::string told = containment_told(server.data());
  ASSERT_FALSE(told.empty()) << "the log never said how jobs are contained";
  if (!GetParam()) {
    EXPECT_EQ(told, "reapers");
  }
  const bool grouped = told == "group";
  ASSERT_NE(keeper_of(server), 0);
  const Json agent = {
      {"name", "Leaving agent"}, {"command", "/bin/sh"}, {"args", {"-c", script}}, {"env", Json::array()}};
  // (Its creation may start the agent already, and the server be gone
  // before it answers; else its first turn starts it.)
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  if (made.status == 200) {
    const auto id =
        server.create_conversation(Json{{"type", "acp"},
                                        {"name", "left"},
                                        {"extra", {{"agent_id", json_of(made.body)["data"].value("id", "")}}}}
                                       .dump());
    if (!id.empty()) (void)server.send_message(id, Json{{"content", "leave them"}}.dump());
  }
  std::vector<std::pair<std::string, Found>> started;
  std::vector<const char*> names;
  for (const auto& kind : kinds) names.push_back(kind.name);
  for (const char* name : names) {
    const auto file = dir / (std::string(name) + ".pid");
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(file) > 0; }, 60s))
        << name << " never started";
    started.emplace_back(name, found_in(file));
  }
  ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(dir / "agent.pid") > 0; }, 60s));
  const Found agent_process = found_in(dir / "agent.pid");
  server.kill();  // (gone already: it waits for its end)
  for (std::size_t i = 0; i < started.size(); ++i) {
    const auto& [name, pid] = started[i];
    if (kinds[i].only_in_a_group && !grouped) continue;
    EXPECT_TRUE(common::testing::wait_until([pid] { return !runs(pid); }, kGoneBound))
        << name << " " << pid << " outlived the job, its reaper and the server (" << told << ")";
  }
  for (const auto& [name, pid] : started) pid.signal(SIGKILL);
  agent_process.signal(SIGKILL);
}

using mirbex::app::testing::backend_log_text;
using mirbex::app::testing::Child;
using mirbex::app::testing::port_of;
using mirbex::app::testing::wait_healthy;

// A job (an engine command) that edits the record of children, which it
// may (it runs as the server's user), then kills its reaper and the server:
// it appends a group line for itself naming another session of the user's,
// or pointing its entry at a number no process has. The keeper trusts only
// the line the server wrote for the job before its program ran: it ends
// the child the job left in its program's group (its environment cleared:
// nothing else names the job), and leaves the other session alone. Where
// jobs are contained by their reapers alone (the record's groups are that
// road's).
TEST(JobChildren, AJobThatForgesTheRecordOfChildrenEndsNothingOfAnothersAndSavesNothingOfItsOwn) {
  ::signal(SIGPIPE, SIG_IGN);
  HiddenControlGroups hidden;
  if (!hidden.hidden()) GTEST_SKIP() << "the control groups cannot be hidden here";
  enum class Forged { ItsGroupAsAnothers, ItsGroupAtAFreeNumber, AnEntryOfItsOwnForAnothersGroup };
  struct Forgery {
    const char* name;
    Forged how;
  };
  const Forgery forgeries[] = {
      {"its group named as another session's", Forged::ItsGroupAsAnothers},
      {"its group pointed at a free number", Forged::ItsGroupAtAFreeNumber},
      {"an entry of its own naming another session's group", Forged::AnEntryOfItsOwnForAnothersGroup}};
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    EngineRun run("mirbex-job-children-forged");
    auto& [tmp, dir, llm, server] = run;
    // Another session of the user's, no part of any job.
    Child other({"/bin/sh", "-c", "exec sleep 600"}, {}, {}, "/usr/bin/setsid");
    ASSERT_TRUE(common::testing::wait_until([&] {
      const auto stat = common::process_tree::read_stat(other.pid());
      return stat && stat->session == other.pid() && stat->group == other.pid();
    }));
    ASSERT_NO_FATAL_FAILURE(server.start());
    const pid_t keeper = keeper_of(server);
    ASSERT_NE(keeper, 0);
    const auto other_stat = common::process_tree::read_stat(other.pid());
    ASSERT_TRUE(other_stat);
    const std::string others = fmt::format("{} {}", other.pid(), other_stat->start_time);
    // (Shell text for echo: the lines the job appends.)
    std::string forged;
    switch (forgery.how) {
      case Forged::ItsGroupAsAnothers:
        forged = "g $PPID $(cut -d' ' -f22 /proc/$PPID/stat) " + others;
        break;
      case Forged::ItsGroupAtAFreeNumber:
        forged = "g $PPID $(cut -d' ' -f22 /proc/$PPID/stat) 4000001 1";
        break;
      case Forged::AnEntryOfItsOwnForAnothersGroup:
        forged = "+ 4000002 7\\ng 4000002 7 " + others;
        break;
    }
    const auto left = dir / "cleared";
    const std::string command = "env -i sleep 600 >/dev/null 2>&1 & echo $! > '" + left.string() +
                                ".tmp' && mv '" + left.string() + ".tmp' '" + left.string() + "'; " +
                                "server=$(cut -d' ' -f4 /proc/$PPID/stat); " + "printf \"" + forged +
                                "\\n\" >> '" + (server.data() / "runtime" / "child-processes").string() +
                                "'; kill -9 $PPID $server; sleep 600";
    const auto id = engine_conversation(server, llm);
    ASSERT_FALSE(id.empty());
    llm.push(ScriptedReply::tools({{"call_1", "ExecCommand", {{"cmd", command}, {"shell", "sh"}}}}));
    llm.set_fallback(ScriptedReply::text_reply("done"));
    const auto sent = server.send_message(id, Json{{"content", "forge it"}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    ASSERT_TRUE(common::testing::wait_until([&] { return pid_in(left) > 0; }, 60s));
    const Found cleared = found_in(left);
    server.kill();  // (gone already: it waits for its end)
    EXPECT_TRUE(common::testing::wait_until([cleared] { return !runs(cleared); }, kGoneBound))
        << "the job's child " << cleared << " outlived the keeper";
    // The keeper has done its work once it is gone.
    EXPECT_TRUE(common::testing::wait_until([keeper] { return !runs(keeper); }, kGoneBound));
    EXPECT_TRUE(runs(other.pid())) << "the keeper ended another session";
    cleared.signal(SIGKILL);
    other.signal(SIGKILL);
    other.wait_exit();
  }
}

// How many times `text` holds `part`.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every start says once how its jobs are contained, in its log file and on
// its standard output after its ready line: also one stopped at once at its
// ready line (before it serves, before any job), one that asks the login
// shell for PATH (a child started before the log's files are open), the
// start after a kill -9, and one that fails after its ready line (the line
// comes before its report; the look is taken off the start's own thread).
TEST_P(KernelContainment, EveryStartSaysOnceHowJobsAreContainedAfterItsReadyLine) {
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<HiddenControlGroups> hidden;
  if (!GetParam() && !hidden.emplace().hidden()) GTEST_SKIP() << "the control groups cannot be hidden here";
  // (Where the machine gives no control groups, the first says the second.)
  const auto told = [](const std::string& text) {
    return count_of(text, "child processes: each job runs in a control group of its own below") +
           count_of(text, "child processes: jobs are not contained by the kernel");
  };
  const auto reapers_told = [](const std::string& text) {
    return count_of(text, "child processes: jobs are not contained by the kernel");
  };
  struct Start {
    const char* name;
    bool login_shell;
    bool stop_at_ready_line;  // else it has answered a request first
    bool killed;              // ended by SIGKILL, started again
    // A link in place of the revoked sessions' file: the start fails after
    // its ready line, with its own report.
    bool fails = false;
  };
  const Start starts[] = {
      {"stopped at its ready line", false, true, false},
      {"asking the login shell", true, false, false},
      {"asking the login shell, stopped at its ready line", true, true, false},
      {"after a kill -9", false, false, true},
      {"failing after its ready line", false, true, false, true},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    common::testing::TempDir tmp("mirbex-job-children-told");
    std::vector<std::string> env = {std::string("JWT_SECRET=") + kE2eSecret};
    env.push_back(start.login_shell ? "SHELL=/bin/sh" : "SHELL");
    const std::vector<std::string> args = {"--port", "0", "--data-dir", (tmp.path / "data").string()};
    if (start.killed) {
      Child first(args, env);
      const auto line = first.read_line_starting("MIRBEX_CORE_LISTENING");
      ASSERT_TRUE(line && wait_healthy(port_of(*line)));
      first.signal(SIGKILL);
      first.wait_exit();
    }
    if (start.fails) {
      fs::create_directories(tmp.path / "data");
      fs::create_symlink(tmp.path / "elsewhere", tmp.path / "data" / "revoked-sessions");
    }
    const auto logged_before = told(backend_log_text(tmp.path / "data" / "logs"));
    Child server(args, env);
    const auto line = server.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line);
    if (start.fails) {
      const auto after_ready_line = server.read_all_stdout();
      const auto report = server.read_all_stderr();
      EXPECT_EQ(server.wait_exit(), 1) << report;
      EXPECT_EQ(
          report,
          "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services\n");
      EXPECT_EQ(told(after_ready_line), 1u) << after_ready_line;
      EXPECT_EQ(told(backend_log_text(tmp.path / "data" / "logs")) - logged_before, 1u);
      continue;
    }
    if (!start.stop_at_ready_line) {
      ASSERT_TRUE(wait_healthy(port_of(*line)));
    }
    server.signal(SIGTERM);
    const auto after_ready_line = server.read_all_stdout();
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(told(after_ready_line), 1u) << after_ready_line;
    if (!GetParam()) {
      EXPECT_EQ(reapers_told(after_ready_line), 1u) << after_ready_line;
    }
    EXPECT_EQ(told(backend_log_text(tmp.path / "data" / "logs")) - logged_before, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(JobChildren, KernelContainment, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "where_given" : "by_reapers_alone"; });

}  // namespace job_children_tests

namespace job_children_tests {

// The pids of the "+" lines of a record of children, in their order.
std::vector<pid_t> started_in_record(const fs::path& record) {
  std::ifstream in(record);
  std::vector<pid_t> pids;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("+ ")) continue;
    pid_t pid = 0;
    std::istringstream(line.substr(2)) >> pid;
    pids.push_back(pid);
  }
  return pids;
}

// The keeper is the first child a start makes, even with the login shell
// asked for PATH from the process's entry on, beside the start: the
// shell's start waits for the keeper's, and is in this run's record of
// children after it.
TEST(JobChildren, TheKeeperIsAStartsFirstChildAndTheLoginShellIsRecordedAfterIt) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-job-children-first");
  const auto data = tmp.path / "data";
  mirbex::app::testing::Child server({"--port", "0", "--data-dir", data.string()},
                                     {std::string("JWT_SECRET=") + kE2eSecret, "SHELL=/bin/sh"});
  const auto line = server.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line && wait_healthy(port_of(*line)));
  // The probe's end is logged once the shell has answered.
  ASSERT_TRUE(common::testing::wait_until(
      [&] { return backend_log_text(data / "logs").find("startup: PATH ready") != std::string::npos; }));
  pid_t keeper = 0;
  for (const pid_t pid : tree::children_of(server.pid())) {
    if (tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("__keep-children") !=
        std::string::npos)
      keeper = pid;
  }
  ASSERT_NE(keeper, 0);
  const auto started = started_in_record(data / "runtime" / "child-processes");
  ASSERT_GE(started.size(), 2u) << "the login shell's job is not in the record";
  EXPECT_EQ(started.front(), keeper);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace job_children_tests
