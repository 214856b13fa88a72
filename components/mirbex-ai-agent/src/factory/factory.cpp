/*
 * Sends each build request to the builder for its kind of conversation, ACP or the built-in
 * engine, and wraps this choice in a callable that holds the dependencies.
 */
#include "mirbex/ai_agent/factory/factory.hpp"

#include "mirbex/ai_agent/factory/acp.hpp"
#include "mirbex/ai_agent/factory/engine.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

asio::awaitable<std::expected<AgentInstance, AgentError>> build_agent(
    BuildTaskOptions options, std::shared_ptr<const AgentFactoryDeps> deps) {
  std::string conversation_id = std::move(options.conversation.conversation_id);
  std::string workspace = std::move(options.workspace.path);
  const bool custom = options.workspace.custom;
  // The kind decides the builder. The provider is passed on only to the engine build.
  if (auto* acp = std::get_if<AcpSessionBuildContext>(&options.kind))
    co_return co_await factory::acp::build(std::move(*acp), std::move(conversation_id), std::move(workspace),
                                           custom, std::move(deps));
  co_return co_await factory::engine::build(std::get<MirbexSessionBuildContext>(std::move(options.kind)),
                                            std::move(options.provider), std::move(conversation_id),
                                            std::move(workspace), custom, std::move(deps));
}

AgentFactory build_agent_factory(AgentFactoryDeps deps) {
  // One constant copy is shared by every build and by copies of the returned callable; each build
  // holds its own reference while it runs.
  auto shared = std::make_shared<const AgentFactoryDeps>(std::move(deps));
  return [shared](BuildTaskOptions options) { return build_agent(std::move(options), shared); };
}

}  // namespace mirbex::ai_agent
