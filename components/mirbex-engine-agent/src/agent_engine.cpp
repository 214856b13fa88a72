#include "mirbex/engine_agent/agent_engine.hpp"

#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent {

AgentEngine::~AgentEngine() = default;

AgentEngine AgentEngine::new_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                           engine_config::Config config, engine_tools::ToolRegistry tools,
                                           std::shared_ptr<OutputSink> output,
                                           std::filesystem::path working_dir) {
  AgentEngine engine;
  engine.provider = std::move(provider);
  engine.tools = std::move(tools);
  engine.output = std::move(output);
  engine.model = config.model;
  engine.confirmer =
      std::make_shared<LockedConfirmer>(ToolConfirmer(config.tools.auto_approve, config.tools.allow_list));
  (void)working_dir;
  return engine;
}

AgentEngine AgentEngine::resume_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                              engine_config::Config config, engine_tools::ToolRegistry tools,
                                              std::shared_ptr<OutputSink> output, Session session,
                                              std::filesystem::path working_dir) {
  AgentEngine engine = new_with_provider(std::move(provider), std::move(config), std::move(tools),
                                         std::move(output), std::move(working_dir));
  engine.messages = session.messages;
  engine.total_usage = session.total_usage;
  engine.session = std::move(session);
  return engine;
}

boost::asio::awaitable<RunResult> AgentEngine::run(std::string input, std::string msg_id) {
  co_return co_await run_inner(std::move(input), std::move(msg_id));
}

std::expected<void, SessionError> AgentEngine::init_session(std::string, std::string,
                                                            std::optional<std::string>) {
  return {};
}
void AgentEngine::save_session() {}
void AgentEngine::abort_current_turn(std::string_view) {}
AgentError AgentEngine::end_as_quit() { return AgentError::user_aborted(); }
ParentApproval AgentEngine::parent_approval() const {
  return ParentApproval{confirmer,       granted_tools, approval_manager,
                        protocol_writer, msg_id,        std::make_shared<std::atomic<bool>>(false),
                        grants_refused};
}
void AgentEngine::inherit_approval(ParentApproval, SubAgentTag) {}
void AgentEngine::apply_context_modifiers(const std::vector<std::optional<engine_types::ContextModifier>>&) {}
std::vector<std::pair<std::string, std::string>> AgentEngine::slash_command_list() const { return {}; }

boost::asio::awaitable<RunResult> AgentEngine::run_inner(std::string, std::string) {
  co_return std::unexpected(AgentError::api("the turn loop is not available"));
}
boost::asio::awaitable<std::optional<RunResult>> AgentEngine::handle_command(std::string) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::expected<StreamedAnswer, AgentError>> AgentEngine::request_and_stream() {
  co_return std::unexpected(AgentError::api("the turn loop is not available"));
}
boost::asio::awaitable<void> AgentEngine::run_compaction() { co_return; }

}  // namespace mirbex::engine_agent
