// The managed Node.js as a user on a connected machine gets it, end to end:
// the real server, given no Node.js of its own, takes a real Node.js 24 for
// Linux from a loopback HTTPS stand-in of its publisher (the release folder
// with the archive, packed as nodejs.org lays it out, and its
// SHASUMS256.txt), checked against that list; then a custom ACP agent whose
// command is "node" (Qwen Code's CLI, pointed at the loopback stand-in for
// its model service) runs on that managed Node.js, and a message to it is
// answered; once with the data folder named by its absolute path, once
// relatively to the folder the server starts in. Run inside a network
// namespace that has only the loopback; skipped with a reason when the CLI,
// Node.js or the namespace is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "file_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace managed_node_acp_road_tests {

namespace fs = std::filesystem;
namespace agents = mirbex::ai_agent::testing;
using file_process_test::quoted;
using mirbex::Json;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedServer;
using namespace std::chrono_literals;

const std::string kRelease = "/dist/v24.11.0/";
const std::string kArchive = "node-v24.11.0-linux-x64.tar.gz";
// How many times a custom agent's check that timed out is made again.
constexpr int kChecksAgain = 4;

// Node.js's publisher on a loopback HTTPS site: the real Node.js 24 of the
// build tree packed as the release archive, and the release's list.
struct NodePublisher {
  explicit NodePublisher(const fs::path& root) : root(root), ca(root / "ca") {}
  // Packs and publishes the release; false when that fails.
  bool publish() {
    const fs::path archive = root / kArchive;
    const std::string command = "tar -C '" + (agents::kRealAgentNodeBundle / "node").string() + "' -czf '" +
                                archive.string() + "' node-v24.11.0-linux-x64";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(archive, std::ios::binary);
    files[kRelease + kArchive] = std::string(std::istreambuf_iterator<char>(in), {});
    files[kRelease + "SHASUMS256.txt"] = std::string(64, '0') + "  node-v24.11.0.tar.gz\n" +
                                         mirbex::common::sha256_hex(files[kRelease + kArchive]) + "  " +
                                         kArchive + "\n";
    return true;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  fs::path root;
  std::map<std::string, std::string> files;
  mirbex::http::testing::TestCa ca;
  ScriptedServer server{[this](const RecordedRequest& req, ScriptedConnection& conn) {
    const auto it = files.find(req.target);
    const std::string& body = it == files.end() ? missing : it->second;
    conn.send(std::string("HTTP/1.1 ") + (it == files.end() ? "404 Not Found" : "200 OK") +
              "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n");
    conn.send(body);
  }};
  mirbex::http::testing::TlsFront front{ca, server.port()};
  const std::string missing = "not here";
};

class ManagedNodeAcpRoad : public file_process_test::FileProcess {
 protected:
  void SetUp() override {
    // Outside the namespace the test only runs itself again inside it.
    if (!mirbex::common::testing::in_private_network()) return;
    ASSERT_TRUE(publisher.publish()) << "the real Node.js could not be packed";
    FileProcess::SetUp();
  }
  std::vector<std::string> extra_env() override {
    return {"MIRBEX_NODE_DIST_BASE=" + publisher.front.base(),
            "SSL_CERT_FILE=" + publisher.ca.ca_file().string(), "PATH=/usr/bin:/bin", "SHELL"};
  }
  fs::path managed_node() const {
    return data / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin" / "node";
  }

  void agent_answers_on_the_managed_node();

  mirbex::common::testing::TempDir publisher_dir{"mirbex-node-publisher"};
  NodePublisher publisher{publisher_dir.path};
  agents::StandinLlm llm{(publisher_dir.path / "unused").string()};
};

// The same server started with its data folder named relatively, as the
// README's `--data-dir my-data` does: the agent runs in its workspace, where
// that relative path would name nothing.
class ManagedNodeAcpRoadRelative : public ManagedNodeAcpRoad {
 protected:
  std::string data_dir_argument() const override { return "../data"; }
};

// The programs `parent` started (each below its reaper) whose command line
// names `needle`.
std::vector<pid_t> children_running(pid_t parent, const std::string& needle) {
  std::vector<pid_t> out;
  // (The server's children run below reapers of its own, its children.)
  std::vector<pid_t> started;
  for (const pid_t reaper : mirbex::common::testing::children_of(parent)) {
    const auto below = mirbex::common::testing::children_of(reaper);
    started.insert(started.end(), below.begin(), below.end());
  }
  for (const pid_t pid : started) {
    // (A process that ends while it is read reads as nothing.)
    const std::string cmdline =
        mirbex::common::process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The road itself: the publisher's Node.js taken at start-up, then the
// custom agent on it answering a message. Outside the namespace it only
// runs the test again inside it.
void ManagedNodeAcpRoad::agent_answers_on_the_managed_node() {
  if (!mirbex::common::testing::in_private_network()) {
    if (const auto why = agents::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(agents::rerun_this_test_in_private_network(), 0) << "the run in the private network";
    return;
  }
  // The start-up preparation takes Node.js from the publisher, checked
  // against its list, and unpacks it (the download file goes last).
  const fs::path download = managed_node().parent_path().parent_path().string() + ".download";
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return fs::is_regular_file(managed_node()) && !fs::exists(download); }, 180s));
  EXPECT_EQ(publisher.targets(),
            (std::vector<std::string>{kRelease + "SHASUMS256.txt", kRelease + kArchive}));

  const fs::path qwen =
      agents::kRealAgentsDir / "qwen-code" / "node_modules" / "@qwen-code" / "qwen-code" / "cli-entry.js";
  const Json agent = {{"name", "Qwen on the managed Node.js"},
                      {"command", "node"},
                      {"args",
                       {qwen.string(), "--acp", "--auth-type", "openai", "--openai-base-url",
                        llm.base_url() + "/v1", "--model", "standin-model", "--approval-mode", "default"}},
                      {"env", {{{"name", "OPENAI_API_KEY"}, {"value", "standin-key"}}}}};
  // The server starts the agent to check it before it keeps it, and gives
  // its initialize answer a fixed 30 s. The CLI's start is some 2 s of CPU,
  // far from that on a desktop, but on two CPUs shared with other heavy
  // tests and busy loops it missed the limit about one start in three. So a
  // timed-out check is made again, a few times: any other refusal fails now.
  auto made = post("/api/agents/custom", agent.dump());
  for (int again = 0; again < kChecksAgain && made.status == 400 &&
                      made.body.find("Initialize handshake timed out") != std::string::npos;
       ++again)
    made = post("/api/agents/custom", agent.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id =
      mirbex::common::json::parse(made.body).value_or(Json())["data"].value("id", "");
  ASSERT_FALSE(agent_id.empty()) << made.body;
  const auto created =
      post("/api/conversations", R"({"type":"acp","name":"managed","extra":{"agent_id":)" + quoted(agent_id) +
                                     R"(,"workspace":)" + quoted(work.string()) + "}}");
  ASSERT_TRUE(created.status == 200 || created.status == 201) << created.body;
  const std::string id = mirbex::common::json::parse(created.body).value_or(Json())["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;
  // The turn starts the agent again, under the same 30 s for its answer: a
  // turn whose start timed out is sent again, as its user would.
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  const std::string timed_out = "Initialize handshake timed out";
  std::string messages;
  bool answered = false;
  for (int again = 0; !answered && again <= kChecksAgain; ++again) {
    const std::size_t timeouts_before = count(messages, timed_out);
    // A timed-out turn's error is stored before the turn lets the
    // conversation go: a message sent in between is refused as "already
    // running", and goes again once the conversation is free.
    mirbex::http::testing::Reply sent;
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] {
          sent = post("/api/conversations/" + id + "/messages", R"({"content":"[[stream]] say hello"})");
          return sent.status != 409;
        },
        180s))
        << sent.body;
    ASSERT_LT(sent.status, 300) << sent.body;
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] {
          messages = get("/api/conversations/" + id + "/messages?order=asc").body;
          answered = messages.find("hello from the stand-in") != std::string::npos;
          return answered || count(messages, timed_out) > timeouts_before;
        },
        180s))
        << messages;
  }
  EXPECT_TRUE(answered) << messages;

  // The agent is the managed Node.js running the CLI.
  const auto running = children_running(child->pid(), "cli-entry.js");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running.front()) + "/exe"), managed_node());
}

TEST_F(ManagedNodeAcpRoad, AnAcpAgentRunsOnTheNodeJsTakenFromItsPublisher) {
  agent_answers_on_the_managed_node();
}

TEST_F(ManagedNodeAcpRoadRelative, AnAcpAgentRunsOnTheNodeJsTakenFromItsPublisher) {
  agent_answers_on_the_managed_node();
}

}  // namespace managed_node_acp_road_tests
