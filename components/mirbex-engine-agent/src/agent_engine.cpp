#include "mirbex/engine_agent/agent_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "log.hpp"
#include "mirbex/engine_protocol/protocol_event.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent {

using engine_types::ContentBlock;
using engine_types::Message;
using engine_types::Role;
namespace block = engine_types::content_block;

AgentEngine::~AgentEngine() = default;

AgentEngine AgentEngine::new_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                           engine_config::Config config, engine_tools::ToolRegistry tools,
                                           std::shared_ptr<OutputSink> output,
                                           std::filesystem::path working_dir) {
  AgentEngine engine;
  engine.max_turns = config.max_turns;
  engine.provider = std::move(provider);
  engine.tools = std::move(tools);
  engine.system_prompt = config.system_prompt.value_or(std::string{});
  engine.model = std::move(config.model);
  engine.granted_tools = config.tools.allow_list;
  engine.confirmer = std::make_shared<LockedConfirmer>(
      ToolConfirmer(config.tools.auto_approve, std::move(config.tools.allow_list)));
  engine.toon = config.compact.toon;
  engine.compact_output = config.compact.compaction;
  engine.compact = std::move(config.compact);
  engine.commands = default_registry();
  engine.compat = std::move(config.compat);
  engine.hooks.emplace(std::move(config.hooks), working_dir.string());
  if (config.session.enabled)
    engine.session_manager.emplace(config.session.directory, config.session.max_sessions);
  engine.thinking = config.thinking;
  // An owner without a sink of its own gets one that shows nothing, so the
  // loop never checks for a missing sink.
  engine.output = output ? std::move(output) : std::make_shared<NullSink>();
  engine.max_tokens = config.max_tokens;
  return engine;
}

AgentEngine AgentEngine::resume_with_provider(std::shared_ptr<engine_providers::LlmProvider> provider,
                                              engine_config::Config config, engine_tools::ToolRegistry tools,
                                              std::shared_ptr<OutputSink> output, Session session,
                                              std::filesystem::path working_dir) {
  AgentEngine engine = new_with_provider(std::move(provider), std::move(config), std::move(tools),
                                         std::move(output), std::move(working_dir));
  engine.messages = std::move(session.messages);
  session.messages.clear();
  engine.total_usage = session.total_usage;
  engine.session = std::move(session);
  return engine;
}

boost::asio::awaitable<RunResult> AgentEngine::run(std::string input, std::string msg_id) {
  // Our logging has no spans: the run's fields open its one line instead.
  logger()->info("agent_run session_id={} msg_id={}", session ? session->id : std::string{}, msg_id);
  co_return co_await run_inner(std::move(input), std::move(msg_id));
}

std::expected<void, SessionError> AgentEngine::init_session(std::string provider_name,
                                                            std::string working_dir,
                                                            std::optional<std::string> requested_id) {
  if (!session_manager) return {};
  auto created = session_manager->create(provider_name, model, working_dir, std::move(requested_id));
  if (!created) return std::unexpected(std::move(created.error()));
  logger()->info("session started session_id={} provider={} model={}", created->id, provider_name, model);
  session = std::move(*created);
  return {};
}

void AgentEngine::save_session() {
  if (!session_manager || !session) return;
  // The history is lent to the record for the two writes and taken back
  // after them, so an idle engine holds it once and a save copies nothing.
  struct LentHistory {
    std::vector<Message>& engine;
    std::vector<Message>& record;
    LentHistory(std::vector<Message>& from, std::vector<Message>& to) : engine(from), record(to) {
      record = std::move(engine);
    }
    ~LentHistory() {
      engine = std::move(record);
      record.clear();
    }
  } lent(messages, session->messages);
  session->total_usage = total_usage;
  session->updated_at = UtcTime::now();
  if (auto saved = session_manager->save(*session); !saved) {
    output->emit_error("Failed to save session: " + saved.error().message);
  }
  if (auto indexed = SessionManager::update_index(session_manager->folder(), *session); !indexed) {
    output->emit_error("Failed to update session index: " + indexed.error().message);
  }
}

void AgentEngine::abort_current_turn(std::string_view reason) {
  if (messages.empty() || messages.back().role != Role::Assistant) return;
  std::vector<ContentBlock> results;
  for (const auto& content : messages.back().content) {
    const auto* call = std::get_if<block::ToolUse>(&content);
    if (call == nullptr) continue;
    logger()->info("closing pending tool_use after abort tool_use_id={} tool={}", call->id, call->name);
    output->emit_tool_result(call->id, call->name, true, reason);
    results.emplace_back(block::ToolResult{call->id, std::string(reason), true});
  }
  if (results.empty()) return;
  messages.push_back(Message::now(Role::User, std::move(results)));
  save_session();
}

AgentError AgentEngine::end_as_quit() {
  if (quit_flag) quit_flag->store(true);
  abort_current_turn("Tool execution stopped: the user quit");
  save_session();
  return AgentError::user_aborted();
}

ParentApproval AgentEngine::parent_approval() const {
  return ParentApproval{confirmer,       granted_tools, approval_manager,
                        protocol_writer, msg_id,        std::make_shared<std::atomic<bool>>(false),
                        grants_refused};
}

void AgentEngine::inherit_approval(ParentApproval parent, SubAgentTag tag) {
  confirmer = std::move(parent.confirmer);
  granted_tools = std::move(parent.granted_tools);
  grants_refused = grants_refused || parent.grants_refused;
  approval_manager = std::move(parent.approval_manager);
  protocol_writer = std::move(parent.protocol_writer);
  sub_agent_tag = std::move(tag);
  quit_flag = std::move(parent.quit_flag);
  commands = CommandRegistry{};
}

void AgentEngine::apply_context_modifiers(
    const std::vector<std::optional<engine_types::ContextModifier>>& modifiers) {
  for (const auto& entry : modifiers) {
    if (!entry) continue;
    const auto& modifier = *entry;
    if (modifier.model) model = *modifier.model;
    if (modifier.effort) effort = engine_types::effort_to_string(*modifier.effort);
    if (grants_refused) {
      if (!modifier.allowed_tools.empty()) {
        logger()->debug("skill tool grants refused for this task tools=[{}]",
                        fmt::join(modifier.allowed_tools, ", "));
      }
    } else {
      for (const auto& name : modifier.allowed_tools) {
        if (std::find(granted_tools.begin(), granted_tools.end(), name) == granted_tools.end()) {
          granted_tools.push_back(name);
        }
        std::lock_guard lock(confirmer->mutex);
        confirmer->confirmer.allow(name);
      }
    }
    switch (modifier.plan_mode.kind) {
      case engine_types::PlanModeChange::Kind::None:
        break;
      case engine_types::PlanModeChange::Kind::Enter:
        plan.saved_tools = granted_tools;
        plan.active = true;
        if (plan_active_flag) plan_active_flag->store(true);
        break;
      case engine_types::PlanModeChange::Kind::Exit:
        plan.active = false;
        granted_tools = plan.saved_tools;
        if (plan_active_flag) plan_active_flag->store(false);
        break;
    }
  }
}

std::vector<std::pair<std::string, std::string>> AgentEngine::slash_command_list() const {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& command : commands.commands()) {
    list.emplace_back(std::string(command->name()), std::string(command->description()));
  }
  return list;
}

}  // namespace mirbex::engine_agent
