// The mode and model routes over loopback HTTP against the real ACP agent
// CLIs from the npm registry (Codex ACP, Claude ACP, Qwen Code), each run
// offline inside a network namespace that has only the loopback, pointed at
// the loopback stand-in for its model service. Skipped with a reason when the
// agents or Node.js are missing or no namespace can be made.

#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "ops_fixture.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
namespace acp = mirbex::ai_agent::manager::acp;
using mirbex::ai_agent::testing::RealAgent;

// One real agent with the switches asked of it and what they give.
struct RealOps {
  std::string name;
  std::string backend;
  std::string switch_mode;
  std::string switched_mode;
  std::string switch_model;
};

void PrintTo(const RealOps& agent, std::ostream* out) { *out << agent.name; }

const std::vector<RealOps> kRealOps = {
    // The generic name the conversation's agent turns into Codex's own.
    {"codex-acp", "codex", "full-access", "agent-full-access", "gpt-6-luna"},
    // Claude's models are a "model" and an "effort" option.
    {"claude-agent-acp", "claude", "plan", "plan", "sonnet/low"},
    {"qwen-code", "qwen", "plan", "plan", "$runtime|openai|standin-model(openai)"},
};

const RealAgent& real_agent_named(const std::string& name) {
  for (const auto& agent : mirbex::ai_agent::testing::kRealAgents)
    if (agent.name == name) return agent;
  throw std::runtime_error("no real agent " + name);
}

class OpsRealAgent : public OpsTest, public ::testing::WithParamInterface<RealOps> {
 protected:
  void SetUp() override {
    // The agents' environment starts from the login shell's; a plain shell
    // keeps the machine's own start files out of the run, and the CC Switch
    // settings are looked for in an empty home.
    env_.set("SHELL", "/bin/sh");
    env_.set("HOME", (home_.path).string());
    OpsTest::SetUp();
    store_conversation("r1");
    serve_ops();
  }

  void run_in_private_network() {
    if (auto why = mirbex::ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(mirbex::ai_agent::testing::rerun_this_test_in_private_network(), 0)
        << "the run in the private network";
  }

  static boost::asio::awaitable<std::optional<acp::AcpAgentManager::Built>> build_real(
      std::shared_ptr<acp::AcpSessionParams> params) {
    std::expected<acp::AcpAgentManager::Built, ai_agent::AgentError> built =
        std::unexpected(ai_agent::AgentError::internal(""));
    for (int attempt = 1; attempt <= 3; ++attempt) {
      built = co_await acp::AcpAgentManager::build(params, nullptr, nullptr);
      const auto* error = built ? nullptr : built.error().acp();
      if (error == nullptr || error->kind != ai_agent::protocol::AcpError::Kind::InitTimeout) break;
    }
    if (!built) throw std::runtime_error("build: " + built.error().to_string());
    co_return std::optional<acp::AcpAgentManager::Built>(std::move(*built));
  }

  // The real agent running for r1 with its session open.
  void run_real_agent(const RealOps& agent) {
    const std::filesystem::path home = dir.path / "agent-home";
    const std::filesystem::path work = dir.path / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
    auto params = std::make_shared<acp::AcpSessionParams>();
    params->conversation_id = "r1";
    params->workspace = work.string();
    params->cwd = work.string();
    params->agent.id = agent.name;
    params->agent.backend = agent.backend;
    params->command = mirbex::ai_agent::testing::real_agent_command(real_agent_named(agent.name), home,
                                                                    llm_.base_url(), work);
    params->runtime_root = dir.path / "data";
    auto built = run(build_real(params));
    acp::AcpAgentManager::start_tasks(built->manager, std::move(built->notifications));
    session_events_.emplace(std::move(built->session_events));
    manager_ = built->manager;
    auto opened = run(warm(manager_));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    tasks->put("r1", ai_agent::AgentInstance(ai_agent::AgentInstance::Acp(manager_)));
  }

  common::testing::TempDir home_{"mirbex-ops-real-home"};
  mirbex::ai_agent::testing::StandinLlm llm_{(home_.path / "tool-target").string()};
  std::shared_ptr<acp::AcpAgentManager> manager_;
  std::optional<ai_agent::SessionEventChannel::Receiver> session_events_;

 private:
  common::testing::ScopedEnv env_;
};

TEST_P(OpsRealAgent, SwitchesModeAndModelThroughTheRoutes) {
  if (!common::testing::in_private_network()) return run_in_private_network();
  const RealOps& agent = GetParam();
  run_real_agent(agent);
  ASSERT_TRUE(manager_);

  auto reply = request("PUT", "/api/conversations/r1/mode", Json{{"mode", agent.switch_mode}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"], (Json{{"mode", agent.switched_mode}, {"initialized", true}}));
  EXPECT_EQ(body_of(request("GET", "/api/conversations/r1/mode"))["data"]["mode"], agent.switched_mode);
  reply = request("PUT", "/api/conversations/r1/mode", R"({"mode":"no-such-mode"})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(body_of(reply)["error"], "Mode 'no-such-mode' is not available for this ACP session");

  reply = request("PUT", "/api/conversations/r1/model", Json{{"model_id", agent.switch_model}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply)["data"]["model_info"]["current_model_id"], agent.switch_model);
  auto read = body_of(request("GET", "/api/conversations/r1/model"))["data"]["model_info"];
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(read["current_model_id"], agent.switch_model);
  reply = request("PUT", "/api/conversations/r1/model", R"({"model_id":"no-such-model"})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(body_of(reply)["error"], "Model 'no-such-model' is not available for this ACP session");

  run(manager_->stop(ai_agent::AgentKillReason::ConversationDeleted));
}

INSTANTIATE_TEST_SUITE_P(NpmAgents, OpsRealAgent, ::testing::ValuesIn(kRealOps),
                         [](const ::testing::TestParamInfo<RealOps>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace conversation_testing
