#pragma once
// Built-in engine agents as the server builds them (output and protocol
// sinks, approval manager, saved sessions), talking to the loopback
// stand-in LLM, and a helper that collects their stream events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/bootstrap.hpp"
#include "mirbex/engine_agent/session.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::ai_agent::testing {

using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

// Every event one receiver sees, collected on the runtime.
class EventLog {
 public:
  // The collector gets its own reference to the state, so it can still append safely after the log
  // is gone. The returned future is dropped on purpose of this design: destroying it neither waits
  // for nor stops the coroutine.
  EventLog(common::async::Runtime& runtime, EventReceiver rx) : state_(std::make_shared<State>()) {
    boost::asio::co_spawn(runtime.executor(), collect(std::move(rx), state_), boost::asio::use_future);
  }
  // Returns a copy made under the lock, so a caller can index it while the collector goes on
  // appending. Two calls may return different lengths; take one copy when several checks must
  // agree.
  std::vector<Json> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& t : types()) n += t == type ? 1 : 0;
    return n;
  }
  // Satisfied by n or more events. A test that needs exactly n must check count() as well.
  bool wait_for(std::string_view type, std::size_t n = 1) const {
    return common::testing::wait_until([&] { return count(type) >= n; });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Json> events;
  };
  // Runs until the channel closes; after another receive error it reads on with the next event.
  // Both parameters are taken by value because the coroutine outlives the constructor that starts
  // it.
  static boost::asio::awaitable<void> collect(EventReceiver rx, std::shared_ptr<State> state) {
    for (;;) {
      std::expected<AgentStreamEvent, common::async::RecvError> got =
          std::unexpected(common::async::RecvError{});
      got = co_await rx.recv();
      if (!got) {
        if (got.error().is_closed()) co_return;
        continue;
      }
      // Taken only after the await, so the lock is not held while the coroutine is suspended.
      std::lock_guard lock(state->mutex);
      state->events.push_back(got->to_json());
    }
  }
  std::shared_ptr<State> state_;
};

class EngineAgentHarness {
 public:
  common::async::Runtime runtime{3};
  common::testing::TempDir workspace{"mirbex-ws"};
  common::testing::TempDir data{"mirbex-data"};
  StandInLlm llm;
  std::shared_ptr<http::HttpClient> http = std::make_shared<http::HttpClient>();
  // The idle-read limit of the provider streams of agents built from now on.
  std::uint64_t stream_idle_timeout_secs = 300;
  // The MCP servers of agents built from now on.
  std::map<std::string, engine_config::McpServerConfig> mcp_servers;

  std::filesystem::path sessions() const { return mirbex_session_directory(data.path); }

  // A new agent of the conversation, resuming its saved session when there
  // is one.
  std::shared_ptr<MirbexAgentManager> build(
      const std::string& conversation_id,
      engine_config::ProviderKind kind = engine_config::ProviderKind::OpenAI,
      std::optional<AgentTokenUsage> usage = std::nullopt) {
    AgentRuntime agent_runtime(conversation_id, workspace.path.string(), kEngineEventCapacity);
    auto config = llm.config(kind);
    config.shell.default_ = "sh";
    config.stream_idle_timeout_secs = stream_idle_timeout_secs;
    // Without this setting, tool calls would not stop for the confirmations that the tests answer.
    config.tools.auto_approve = false;
    config.session.directory = sessions().string();
    config.mcp.servers = mcp_servers;
    config.session.max_sessions = std::numeric_limits<std::uint64_t>::max();
    engine_agent::AgentBootstrap builder(config, workspace.path.string(),
                                         std::make_shared<BackendOutputSink>(agent_runtime), http);
    engine_types::TokenUsage baseline;
    bool resumed = false;
    engine_agent::SessionManager store(sessions(), std::numeric_limits<std::uint64_t>::max());
    // Any failed load, not just a missing session, leads to the path of a new session below.
    if (auto saved = store.load(conversation_id)) {
      // The messages are sanitized and the usage is copied before resume() takes the session,
      // since saved is moved from afterwards.
      sanitize_session_messages(saved->messages);
      baseline = saved->total_usage;
      builder.resume(std::move(*saved));
      resumed = true;
    }
    // The engine's wiring and the manager must get the same two objects: a confirmation given
    // through the manager has to reach the call that waits in the engine.
    auto approvals = std::make_shared<engine_protocol::ToolApprovalManager>();
    auto pending = std::make_shared<PendingConfirmations>();
    builder.wiring(mirbex_engine_wiring(agent_runtime, approvals, pending));
    auto built = std::move(*runtime.block_on(build_engine(std::move(builder))));
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    auto engine = std::move(built->engine);
    // A resumed engine already has its session under this conversation id; only a new one has to
    // create it.
    if (!resumed) {
      EXPECT_TRUE(engine.init_session("stand-in", workspace.path.string(), conversation_id));
    }
    agent_runtime.transition_to(common::ConversationStatus::Pending);
    // Needs the engine in place, so it comes before the engine is moved into the manager's parts.
    auto unasked = UnaskedFromStart::create(false, {}, engine);
    return MirbexAgentManager::create(MirbexAgentParts{std::move(engine), agent_runtime, approvals, pending,
                                                       std::move(usage), std::move(unasked),
                                                       std::move(built->mcp_managers), baseline});
  }

  // Starts a turn on the runtime; the future holds its result.
  std::future<std::expected<void, AgentSendError>> start_turn(
      const std::shared_ptr<MirbexAgentManager>& agent, std::string text) {
    // On a strand of its own, as the server's spawned tasks run.
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), turn(agent, std::move(text)),
                                 boost::asio::use_future);
  }
  // Blocks the calling thread until the turn ends. A turn that waits for a confirmation from that
  // same thread would never end here; use start_turn for it.
  std::expected<void, AgentSendError> run_turn(const std::shared_ptr<MirbexAgentManager>& agent,
                                               std::string text) {
    return start_turn(agent, std::move(text)).get();
  }

 private:
  static boost::asio::awaitable<
      std::optional<std::expected<engine_agent::BootstrapOutput, engine_agent::AgentBootstrapError>>>
  build_engine(engine_agent::AgentBootstrap builder) {
    co_return co_await std::move(builder).build();
  }
  // Owning the agent by value keeps it alive until the turn ends, even when the caller lets go of
  // its pointer.
  static boost::asio::awaitable<std::expected<void, AgentSendError>> turn(
      std::shared_ptr<MirbexAgentManager> agent, std::string text) {
    SendMessageData data{std::move(text), "m", {}, {}, std::nullopt};
    std::expected<void, AgentSendError> result;
    result = co_await agent->send_message(std::move(data));
    co_return result;
  }
};

}  // namespace mirbex::ai_agent::testing
