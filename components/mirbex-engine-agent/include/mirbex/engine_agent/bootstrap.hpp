#pragma once
// Puts a top-level engine together from a resolved configuration.
//
//   AgentBootstrap builder(config, workspace, output, services.http_client());
//   builder.extra_skill_dirs(dirs).resume(std::move(saved));
//   auto built = co_await std::move(builder).build();
//   if (!built) report("Agent bootstrap failed: " + built.error().message);
//
// The build picks the provider, resolves the shell, registers the tools in
// their fixed order (Read, Write, Edit, ExecCommand, Grep, Glob, the MCP
// servers' tools, Skill, Spawn, EnterPlanMode and ExitPlanMode when plan mode
// is enabled, ToolSearch last), connects the MCP servers concurrently, loads
// the skills, assembles the system prompt and makes a new engine or one that
// continues a saved session. Only an unusable shell setting fails it; an MCP
// server that fails or is too slow is logged and left out.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/engine_agent/agent_engine.hpp"
#include "mirbex/engine_mcp/manager.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::engine_agent {

struct BootstrapOutput {
  AgentEngine engine;
  // The one manager when MCP servers were configured, else empty.
  std::vector<std::shared_ptr<engine_mcp::McpManager>> mcp_managers;
  std::shared_ptr<engine_providers::LlmProvider> provider;  // the engine's own
  bool has_mcp_manager = false;
};

// Why a build failed (the shell setting's error text).
struct AgentBootstrapError {
  std::string message;
};

class AgentBootstrap {
 public:
  // `http` is the process's one outgoing HTTP client (the container's),
  // shared by the provider and the remote MCP servers; it is required: the
  // engine makes no client, and no thread, of its own.
  AgentBootstrap(engine_config::Config config, std::string workspace, std::shared_ptr<OutputSink> output,
                 std::shared_ptr<http::HttpClient> http);

  // Replaces the extra skill folders (an earlier list is discarded).
  AgentBootstrap& extra_skill_dirs(std::vector<std::filesystem::path> dirs);
  // The saved session to continue (replaces one set earlier).
  AgentBootstrap& resume(Session session);
  // What the engine is handed where it is built (replaces what was given
  // earlier); the bootstrap adds its own plan switch, grants refusal and
  // approval scope.
  AgentBootstrap& wiring(AgentEngineWiring wiring);
  // The stdio MCP servers whose tools are known without starting them: the
  // model sees their tools, and each starts at its first call (replaces a
  // list given earlier).
  AgentBootstrap& known_mcp_tools(engine_mcp::McpKnownTools known);

  // Consumes the builder.
  boost::asio::awaitable<std::expected<BootstrapOutput, AgentBootstrapError>> build() &&;

  // Used instead of a provider made from the configuration when set.
  std::shared_ptr<engine_providers::LlmProvider> provider_override;
  bool grants_refused = false;

 private:
  static boost::asio::awaitable<std::expected<BootstrapOutput, AgentBootstrapError>> build_from(
      AgentBootstrap builder);

  engine_config::Config config_;
  std::string workspace_;
  std::vector<std::filesystem::path> extra_skill_dirs_;
  std::optional<Session> resume_session_;
  AgentEngineWiring wiring_;
  engine_mcp::McpKnownTools known_mcp_tools_;
  std::shared_ptr<OutputSink> output_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace mirbex::engine_agent
