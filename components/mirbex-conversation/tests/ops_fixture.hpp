/*
 * Lets a test drive the operation routes and check both ends of them: the HTTP reply and what
 * reached the agent. serve_ops puts up a server whose routes share the fixture's service and task
 * manager, and run_scripted_acp registers an agent in that same task manager under its
 * conversation id. The script is given a log path under the test directory, and ScriptedAcp reads
 * that log back. Conversation changes arrive through events_, which changed() drains.
 */
#pragma once
// The operation routes on a loopback server over the conversation fixture,
// with a real ACP agent manager driving the scripted agent
// ops_fixtures/ops_acp_agent.py as a child process.

#include <filesystem>
#include <fstream>

#include "conversation_fixture.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/ops/routes.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/http/layers.hpp"

namespace conversation_testing {

// Filled in by run_scripted_acp. The log path is also the script's last argument, and release()
// derives a second path from it by adding ".release".
struct ScriptedAcp {
  std::shared_ptr<mirbex::ai_agent::manager::acp::AcpAgentManager> manager;
  std::optional<mirbex::ai_agent::SessionEventChannel::Receiver> session_events;
  std::string log_file;

  // The params of every request with this method the agent read, in order.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> out;
    std::ifstream in(log_file);
    // The log holds one JSON message a line and is read from its start at every call, so a later
    // call returns the earlier requests again. A message with no method counts as an empty name
    // and is passed over.
    for (std::string line; std::getline(in, line);) {
      auto message = mirbex::common::json::parse(line).value();
      if (message.value("method", "") == method) out.push_back(message["params"]);
    }
    return out;
  }
  // Lets a held session/set_mode answer (flag mode_gate).
  void release() const { std::ofstream(log_file + ".release") << "go"; }
};

// The flags go to the script as its first argument; the other fields are copied into the agent
// part of the session params.
struct AcpOptions {
  std::string flags;
  std::optional<std::string> backend;
  std::optional<std::string> yolo_id;
  bool side_questions = false;
};

class OpsTest : public ConversationTest {
 protected:
  // The operation routes on a loopback server (in place of the one running).
  void serve_ops() {
    namespace http = mirbex::http;
    // The old server is shut down before its pointer is replaced, and the call waits for that to
    // end.
    if (server) rt.block_on(server->shutdown());
    auto router = std::make_shared<http::Router>();
    mirbex::conversation::operation_routes(
        router->group(mirbex::conversation::ConversationRouterState{service, tasks})
            .layer(mirbex::auth::auth_layer(mirbex::auth::AuthState{nullptr, nullptr, true})));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port, so the real number must be read back from the
    // endpoint before a request is sent.
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  // A failed build throws, so a returned optional always holds a value and run_scripted_acp
  // dereferences it unchecked.
  static boost::asio::awaitable<std::optional<mirbex::ai_agent::manager::acp::AcpAgentManager::Built>>
  build_acp(std::shared_ptr<mirbex::ai_agent::manager::acp::AcpSessionParams> params) {
    using mirbex::ai_agent::AgentError;
    using mirbex::ai_agent::manager::acp::AcpAgentManager;
    std::expected<AcpAgentManager::Built, AgentError> built = std::unexpected(AgentError::internal(""));
    built = co_await AcpAgentManager::build(params, nullptr, nullptr);
    if (!built) throw std::runtime_error("build failed: " + built.error().to_string());
    co_return std::optional<AcpAgentManager::Built>(std::move(*built));
  }
  static boost::asio::awaitable<std::expected<void, mirbex::ai_agent::AgentError>> warm(
      std::shared_ptr<mirbex::ai_agent::manager::acp::AcpAgentManager> manager) {
    co_return co_await manager->warmup_session();
  }
  static boost::asio::awaitable<void> replace_session_id(
      std::shared_ptr<mirbex::ai_agent::manager::acp::AcpAgentManager> manager, std::string id) {
    co_await manager->set_session_id(std::move(id));
  }

  // The scripted agent running for the conversation, put into the worker
  // task manager; its session opens only when `open_session`.
  ScriptedAcp run_scripted_acp(const std::string& conversation_id, const AcpOptions& options,
                               bool open_session = true) {
    namespace acp = mirbex::ai_agent::manager::acp;
    ScriptedAcp agent;
    agent.log_file = (dir.path / (conversation_id + "-agent.jsonl")).string();
    auto params = std::make_shared<acp::AcpSessionParams>();
    params->conversation_id = conversation_id;
    params->workspace = dir.path.string();
    params->cwd = dir.path.string();
    params->agent.id = "ops-stand-in";
    params->agent.backend = options.backend;
    params->agent.yolo_id = options.yolo_id;
    params->agent.behavior_policy.supports_side_question = options.side_questions;
    params->command.command = "python3";
    params->command.args = {MIRBEX_OPS_ACP_AGENT, options.flags, agent.log_file};
    params->runtime_root = dir.path;
    auto built = run(build_acp(params));
    // The tasks are started before the session is opened below. Only the notifications are moved
    // out here; session_events is still in the built value and is moved into the result two lines
    // on.
    acp::AcpAgentManager::start_tasks(built->manager, std::move(built->notifications));
    agent.manager = built->manager;
    agent.session_events.emplace(std::move(built->session_events));
    if (open_session) {
      auto opened = run(warm(agent.manager));
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    }
    // The put comes after the optional warmup, so with open_session false the routes meet an agent
    // whose session was never opened.
    tasks->put(conversation_id,
               mirbex::ai_agent::AgentInstance(mirbex::ai_agent::AgentInstance::Acp(agent.manager)));
    return agent;
  }

  // The conversation ids with a Changed event published since the last call.
  std::vector<std::string> changed() {
    std::vector<std::string> out;
    // Reads until the channel has nothing waiting, so the next call starts afresh. Error results
    // and other kinds of event are dropped, and a conversation changed twice is listed twice.
    while (auto next = events_.try_recv()) {
      if (next->has_value() && std::holds_alternative<mirbex::conversation::event::Changed>((*next)->event))
        out.push_back((*next)->conversation_id);
    }
    return out;
  }

  // Subscribed while the fixture is constructed, so the first changed() call also reports what the
  // test's own preparation published.
  mirbex::conversation::ConversationEvents::Receiver events_ = state->events().subscribe();
};

}  // namespace conversation_testing
