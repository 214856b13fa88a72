#pragma once
// The agent factory: turns the task options of one conversation into its
// running agent task, an ACP agent (factory/acp.hpp) or a built-in engine
// agent (factory/engine.hpp). Built once at start-up over the services the
// agents need and handed to the worker task manager, which calls it whenever
// a conversation needs an agent and has none. Calls are independent and may
// run concurrently for different conversations; the factory keeps nothing
// between them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/ai_agent/token_usage.hpp"
#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::ai_agent {

class AgentRegistry;
class AcpSessionSyncService;

// The services the builds share, fixed at start-up and read-only afterwards.
struct AgentFactoryDeps {
  // The skills index of an ACP session's first message, shared by every ACP
  // agent; none lists none.
  std::shared_ptr<AcpSkillManager> skill_manager;
  std::shared_ptr<const db::IProviderRepository> provider_repository;
  std::shared_ptr<AgentRegistry> agent_registry;
  std::shared_ptr<AcpSessionSyncService> acp_session_sync;
  std::string data_dir;
  std::string work_dir;
  std::shared_ptr<realtime::EventBroadcaster> events;
  // The local guide MCP server, when it started.
  std::optional<api_types::team_mcp::GuideMcpConfig> guide_mcp_config;
  // The guide bridge's answer to "tools/list" (its tools are this program's
  // own): an engine conversation lists them without starting the bridge,
  // which starts at the first call of one of them. None: the bridge starts
  // with the conversation's other MCP servers.
  std::shared_ptr<const Json> guide_tools_list;
  std::shared_ptr<const db::IMcpServerRepository> mcp_server_repository;
  // The server's token usage ledger writer (stopped by its owner); none: no
  // usage is recorded.
  std::shared_ptr<const TokenUsageRecorder> token_usage;
  // The token the image-generation server reports its usage with.
  std::shared_ptr<const std::string> image_usage_token;
  common::DataKey data_key{};
  // The port this server listens on (the usage report's address).
  std::uint16_t server_port = 0;

  // This server's own executable. The team and guide bridge servers are
  // always started from it, never from a program a conversation's stored
  // settings name: clients can write those settings.
  std::string self_executable;
  // The process's outgoing HTTP client, for the built-in engine.
  std::shared_ptr<http::HttpClient> http_client;
  // The group of the agent processes' registry watches (the server's, which
  // it stops at shutdown); none: each agent's own group, so a watch ends
  // with its agent.
  std::shared_ptr<common::async::TaskGroup> process_watches;
  // The CC Switch provider variables of a Claude launch; the reader of the
  // user's home folder when unset.
  std::function<std::map<std::string, std::string>()> claude_provider_env;
};

// The factory over shared dependencies.
AgentFactory build_agent_factory(AgentFactoryDeps deps);

// One factory call: the ACP build or the engine build, by the options' kind.
// The user id, source, skills and top-level team binding are not used.
boost::asio::awaitable<std::expected<AgentInstance, AgentError>> build_agent(
    BuildTaskOptions options, std::shared_ptr<const AgentFactoryDeps> deps);

}  // namespace mirbex::ai_agent
